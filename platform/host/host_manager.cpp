/*
 * Process-wide singletons that answer each question from the current Host_Settings. Every accessor
 * calls get(), which copies the whole settings under their lock, so two accessor calls may see
 * different loads; reading several values from one load takes a single Host_Settings::get.
 */
#include "platform/host/host_manager.h"

#include "platform/host/host_settings.h"

Host_Manager* Host_Manager::instance()
{
  // Function-local static: built on the first call, with thread-safe initialisation.
  static Host_Manager manager;
  return &manager;
}

std::string Host_Manager::access_key() const { return Host_Settings::instance().get().access_key; }

std::string Host_Manager::node_access_key() const
{
  return Host_Settings::instance().get().node_access_key;
}

bool Host_Manager::on_backupd() const { return Host_Settings::instance().get().on_backupd; }
std::string Host_Manager::host_id() const { return Host_Settings::instance().get().host_id; }

bool Host_Manager::allow_plain_vrm() const
{
  return Host_Settings::instance().get().allow_plain_vrm;
}

int Host_Manager::vrm_connect_timeout() const
{
  return static_cast<int>(Host_Settings::instance().get().vrm_connect_timeout);
}

WebSocket_Options* WebSocket_Options::instance()
{
  static WebSocket_Options options;
  return &options;
}

std::string WebSocket_Options::host() const
{
  return Host_Settings::instance().get().backup_server_host;
}

std::uint16_t WebSocket_Options::port() const
{
  return Host_Settings::instance().get().backup_server_port;
}

bool WebSocket_Options::ssl() const { return Host_Settings::instance().get().backup_server_ssl; }
