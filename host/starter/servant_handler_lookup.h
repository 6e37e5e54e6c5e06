#pragma once
// Which service object answers a servant request: the one named by the request's method. A
// svc.conf service name is an identifier, so a method such as "fusioncompute.servant.backup"
// (the servant task scheduler's name) is served by the service "fusioncompute_servant_backup":
// the exact name is tried first, then the name with every character other than a letter, a
// digit or '_' replaced by '_'.
#include "host/core/service_loader.h"
#include "platform/jsonrpc/json_rpc_handler.h"

#include <string>

std::string servant_service_name(const std::string& method);

// The handler, or null when none of the two names is loaded.
JSON_RPC_Handler* find_servant_handler(const Service_Loader& loader, const std::string& method);
