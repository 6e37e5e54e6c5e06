#pragma once
// One JSON-RPC 2.0 message: a request, a notification, a response or an error response. Shared
// between threads through JSON_RPC_Object_var.
#include "platform/json/json_spirit_value.h"

#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Refcounted_Auto_Ptr.h>

#include <string>

enum JSON_RPC_Error_Code {
  JSON_RPC_E_PARSE_ERROR = -32700,
  JSON_RPC_E_INVALID_REQUEST = -32600,
  JSON_RPC_E_METHOD_NOT_FOUND = -32601,
  JSON_RPC_E_INVALID_PARAMS = -32602,
  JSON_RPC_E_INTERNAL_ERROR = -32603,
};

class JSON_RPC_Object {
public:
  enum Type {
    TYPE_NONE = 0,
    TYPE_NOTIFY = 1,
    TYPE_REQUEST = 2,
    TYPE_RESPONSE = 3,
    TYPE_RESPONSE_ERROR = 4,
  };

  JSON_RPC_Object() = default;
  virtual ~JSON_RPC_Object();
  JSON_RPC_Object(const JSON_RPC_Object&) = default;
  JSON_RPC_Object& operator=(const JSON_RPC_Object&) = default;

  static JSON_RPC_Object request(const json_spirit::Value& id, const std::string& method,
                                 const json_spirit::Value& params);

  Type type = TYPE_NONE;
  json_spirit::Value id;      // requests and responses
  std::string method;         // requests and notifications
  json_spirit::Value params;  // requests and notifications
  json_spirit::Value result;  // responses
  int errnum = 0;             // error responses
  std::string errmsg;         // error responses; empty: the code's name is sent
  json_spirit::Value data;    // error responses

  // The message as JSON-RPC 2.0 ("jsonrpc": "2.0", ...).
  json_spirit::Value to_json() const;
  // Reads a JSON-RPC 2.0 message; false with the reason in `error` for anything else.
  bool from_json(const json_spirit::Value& v, std::string& error);
};

using JSON_RPC_Object_var = ACE_Refcounted_Auto_Ptr<JSON_RPC_Object, ACE_Recursive_Thread_Mutex>;

// The response to a request: its id, an empty (null) result to fill.
class JSON_RPC_Response : public JSON_RPC_Object {
public:
  explicit JSON_RPC_Response(const JSON_RPC_Object& request);
};

// A new shared message holding `obj`; empty when memory ran out.
JSON_RPC_Object_var make_json_rpc_object(JSON_RPC_Object&& obj);
