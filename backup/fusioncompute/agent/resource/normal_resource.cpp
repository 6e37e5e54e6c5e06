/*
 * Builds the CNA client for the NORMAL resource kind, and gives NORMAL and DSWARE their resource
 * type through the base constructor. generate_client checks the URI and TLS state, makes a socket
 * client with the caller's retry and timeout settings, and passes it the resource's cancel
 * callback. It then connects and opens the disk. Any failure returns an empty pointer.
 */
#include "backup/fusioncompute/agent/resource/normal_resource.h"

#include "backup/fusioncompute/agent/client/sock/fusioncompute_sock_client.h"
#include "backup/qorv/check_macros.h"
#include "backup/qorv/make_unique_nothrow.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <new>
#include <utility>

namespace fusioncompute {

Normal_Resource::Normal_Resource(bool backup, std::weak_ptr<Vrm> vrm, Vrm::Cancel_Callback cb)
  : FusionCompute_Resource(backup, Resource_Type::NORMAL, std::move(vrm), std::move(cb))
{
}

Normal_Resource::~Normal_Resource() = default;

std::shared_ptr<FusionCompute_Client> Normal_Resource::generate_client(
    const Volume::LUN_WWNs& luns, const Retry_Param& retry, const SOCK_Timeout_Param& sock_timeout,
    FusionCompute_Mode /*mode*/)
{
  using Client_var = std::shared_ptr<FusionCompute_Client>;
  QORV_CHECK_EMPTY(uri(), Client_var());
  // Without this check a TLS resource with no certificate would go on to a plain connection,
  // because tls below is taken from ca_cert alone.
  if (ssl() && ca_cert().empty()) {
    ACE_ERROR((LM_ERROR,
               "Backup/restore resource '%s' was asked for over TLS but VRM handed out no "
               "certificate; refusing a plain connection.\n",
               uri().c_str()));
    return Client_var();
  }

  std::unique_ptr<FusionCompute_SOCK_Client> sock = make_unique_nothrow<FusionCompute_SOCK_Client>(
      retry.slot_time, retry.max_retries, retry.max_internal, sock_timeout.connect_timeout,
      sock_timeout.send_timeout, sock_timeout.recv_timeout);
  if (!sock) {
    errno = ENOMEM;
    return Client_var();
  }
  sock->set_cancel(cancel_callback());
  Client_var client;
  try {
    // Making the shared_ptr allocates a control block, which can throw bad_alloc. If it throws,
    // sock still owns the client and frees it on return.
    client = Client_var(std::move(sock));
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return Client_var();
  }

  // A certificate turns TLS on even when ssl() is false.
  const bool tls = !ca_cert().empty();
  if (!client->connect_cna(host(), port(), tls, token(), ca_cert()))
    return Client_var();
  if (!client->open_disk(luns, disk_file(),
                         backup() ? FusionCompute_Open_Mode_READ : FusionCompute_Open_Mode_WRITE))
    return Client_var();
  return client;
}

Dsware_Resource::Dsware_Resource(bool backup, std::weak_ptr<Vrm> vrm, Vrm::Cancel_Callback cb)
  : FusionCompute_Resource(backup, Resource_Type::DSWARE, std::move(vrm), std::move(cb))
{
}

Dsware_Resource::~Dsware_Resource() = default;

} // namespace fusioncompute
