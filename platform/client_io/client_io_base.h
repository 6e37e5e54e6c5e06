#pragma once
// The options of a client IO connection: how chunk images are written to and read from a
// storage pool. They travel inside a servant's parameters as the JSON object that operator>>
// writes and operator<< reads back.
#include "platform/client_io/compression.h"
#include "platform/json/json_spirit_value.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

enum Encryption_Algorithm {
  ENCRYPT_NONE = 0,
  ENCRYPT_AES_128_CBC = 1,
  ENCRYPT_AES_256_CBC = 2,
  ENCRYPT_MAX = 3
};

// One bandwidth limit: from start_time to end_time (seconds of the day), at most
// max_bytes_per_second (0: no limit).
struct Rate_Control_Entry {
  std::uint32_t start_time = 0;
  std::uint32_t end_time = 0;
  std::uint32_t max_bytes_per_second = 0;
};

struct Rate_Limits {
  using Entries = std::vector<Rate_Control_Entry>;

  static const char* const dest_key;  // "dest_rate_limits"
  static const char* const src_key;   // "src_rate_limits"

  // Shares every limit among `channels` connections: each limit is divided by the count,
  // and a limit never drops to 0 (which would mean unlimited). 0 or 1 channel: unchanged.
  // Jobs do not use it: their connections share one budget (Options::rate_budget) instead.
  void set_rate_limits_by_channels(std::size_t channels);

  // The two lists from the object's members named by the keys (absent: empty lists).
  // false when a member is not an array of limit objects.
  bool load(const json_spirit::Object& obj);
  void dump(json_spirit::Object& obj) const;

  Entries dest_rate_limits;
  Entries src_rate_limits;
};

class Client_IO_Base {
public:
  enum Access_Mode { ACCESS_AUTO = 0, ACCESS_LAN_BASE = 1, ACCESS_RPC = 2 };

  struct Options {
    Options();

    // Every member is optional: an absent key keeps the default. false (and the options
    // partly filled) when a member has the wrong kind or an out-of-range value.
    bool operator<<(const json_spirit::Object& obj);
    // Writes every option; keys, the access and secret keys and the extra options' values are
    // secure strings, so that a dump for the log masks them.
    void operator>>(json_spirit::Object& obj) const;

    // Sets (or replaces) one named extra option.
    void set_extra_option(const std::string& name, const std::string& value);

    bool overwrite = false;            // replace an image that exists under the same name
    std::int32_t socket_timeout_seconds = 60;
    std::size_t max_seconds_retry = 300;
    std::size_t resumption_buffer_size = 0;
    bool forward = false;
    Rate_Limits rate_limits;
    // The job whose streams share one budget per direction (rate_budget.h), and the tag of its
    // run; empty: every connection keeps to the limits on its own.
    std::string rate_budget;
    std::string rate_budget_run;
    Compression_Method compression_method = COMPR_NONE;
    std::int32_t compression_level = 1;
    Encryption_Algorithm encryption_algorithm = ENCRYPT_NONE;
    unsigned char key[64] = {};
    std::size_t key_len = 0;
    unsigned char iv[16] = {};
    std::size_t iv_len = 0;
    std::size_t dedup_chunk_size = 0;
    std::size_t dedup_max_memory_usage = 0;
    bool flush_after_write = false;
    std::string access_key;
    std::string secret_key;
    std::string preferred_source_address;
    Access_Mode access_mode = ACCESS_AUTO;
    std::map<std::uint32_t, std::string> node_addresses;
    std::map<std::string, std::string> extra_options;
    std::list<std::string> scan_initiators;
  };

  virtual ~Client_IO_Base();
};
