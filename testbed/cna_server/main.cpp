// cna_server: runs the CNA disk server until SIGINT or SIGTERM. See docs/cna.md.
#include "testbed/cna_server/cna_server.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

// Printed on an unknown argument or --help, and after a missing value or a fault that does not
// parse.
const char kUsage[] =
    "usage: cna_server --root DIR [--address ADDR] [--port N] [--tls]\n"
    "                  [--cert-host NAME]... [--ca-out FILE] [--token T]... [--tokens-file FILE]\n"
    "                  [--first-handle N] [--fault FAULT]... [--ready-file FILE] [--quiet]\n"
    "  FAULT: op=open|close|read|write|any,kind=result|short|oversized|delay|stall|close|\n"
    "        bad_magic|bad_operation|result_with_data|no_data|drip[,value=N][,after=N][,count=N]\n";

// Writes to path.tmp and renames it over path, so a reader polling path finds either no file or
// the whole text; after a failed flush the temporary file stays and path is untouched.
bool write_file(const std::string& path, const std::string& text)
{
  std::string const tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    if (!out.flush())
      return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

} // namespace

int main(int argc, char** argv)
{
  testbed::cna::Server_Options opts;
  std::vector<testbed::cna::Fault> faults;
  std::string ca_out, ready_file;
  bool cert_hosts_given = false, quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string const a = argv[i];
    // Takes the next argument as the value and steps past it; a flag given as the last argument
    // ends the process with status 2.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n" << kUsage;
        std::exit(2);
      }
      out = argv[++i];
    };
    std::string v;
    if (a == "--root") {
      value(opts.root);
    } else if (a == "--address") {
      value(opts.address);
    } else if (a == "--port") {
      value(v);
      // Text that is not a number reads as 0, and values above 65535 wrap, e.g. 70000 becomes
      // 4464.
      opts.port = static_cast<uint16_t>(std::strtoul(v.c_str(), nullptr, 10));
    } else if (a == "--tls") {
      opts.tls = true;
    } else if (a == "--cert-host") {
      value(v);
      // The first --cert-host drops the hosts already in opts, so the given names replace them and
      // each later one adds to them.
      if (!cert_hosts_given)
        opts.cert_hosts.clear();
      cert_hosts_given = true;
      opts.cert_hosts.push_back(v);
    } else if (a == "--ca-out") {
      value(ca_out);
    } else if (a == "--token") {
      value(v);
      opts.tokens.push_back(v);
    } else if (a == "--tokens-file") {
      value(opts.tokens_file);
    } else if (a == "--first-handle") {
      value(v);
      // Base 0 accepts 0x hexadecimal and leading-zero octal as well as decimal.
      opts.first_handle = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 0));
    } else if (a == "--fault") {
      value(v);
      std::string error;
      auto const f = testbed::cna::parse_fault(v, error);
      if (!f) {
        std::cerr << error << "\n" << kUsage;
        return 2;
      }
      faults.push_back(*f);
    } else if (a == "--ready-file") {
      value(ready_file);
    } else if (a == "--quiet") {
      quiet = true;
    } else {
      std::cerr << kUsage;
      // Only --help exits with 0; any other unknown argument exits with 2.
      return a == "--help" ? 0 : 2;
    }
  }
  if (opts.tokens.empty() && opts.tokens_file.empty())
    std::cerr << "cna_server: no tokens given, every open will be refused\n";

  // The connection threads inherit this mask; the main thread waits for the stop signals.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGPIPE);
  // SIGPIPE stays blocked for the whole run, so a write to a closed peer fails with EPIPE instead
  // of ending the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  testbed::cna::Server server(opts);
  for (const auto& f : faults)
    server.faults().add(f);
  std::string error;
  if (!server.start(error)) {
    std::cerr << "cna_server: " << error << "\n";
    return 1;
  }
  if (opts.tls && !ca_out.empty() && !write_file(ca_out, server.ca_pem())) {
    std::cerr << "cna_server: cannot write " << ca_out << "\n";
    return 1;
  }
  // Written after start, so it holds the port actually bound, as decimal digits and a newline.
  if (!ready_file.empty() && !write_file(ready_file, std::to_string(server.port()) + "\n")) {
    std::cerr << "cna_server: cannot write " << ready_file << "\n";
    return 1;
  }
  if (!quiet)
    std::cout << "cna_server listening on " << opts.address << ":" << server.port()
              << (opts.tls ? " (TLS)" : " (TCP)") << ", root " << opts.root << std::endl;

  // SIGPIPE leaves only the wait set, not the mask, so sigwait returns on SIGINT or SIGTERM alone.
  sigdelset(&set, SIGPIPE);
  int sig = 0;
  sigwait(&set, &sig);
  server.stop();
  return 0;
}
