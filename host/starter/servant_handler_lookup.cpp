/*
 * Maps a request method to its loaded handler, trying the method as given and then its identifier
 * form.
 */
#include "host/starter/servant_handler_lookup.h"

std::string servant_service_name(const std::string& method)
{
  std::string name = method;
  for (char& c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_';
    if (!keep)
      c = '_';
  }
  return name;
}

JSON_RPC_Handler* find_servant_handler(const Service_Loader& loader, const std::string& method)
{
  // An empty method names no service, so the loader is never asked.
  if (method.empty())
    return nullptr;
  if (JSON_RPC_Handler* const h = loader.find<JSON_RPC_Handler>(method))
    return h;
  return loader.find<JSON_RPC_Handler>(servant_service_name(method));
}
