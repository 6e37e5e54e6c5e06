/*
 * Converts between JSON_RPC_Object and json_spirit values. to_json builds the envelope according
 * to the type and fills in a default error message. from_json resets the object and checks the
 * version and the id. It then classifies the message by which key is present: method first, then
 * result, then error. make_json_rpc_object wraps a message in a reference-counted pointer that can
 * be shared.
 */
#include "platform/jsonrpc/json_rpc_object.h"

#include <new>
#include <utility>

namespace {

// JSON-RPC 2.0 requires a message in every error: a sender that gave none gets the code's name.
const char* code_text(int code)
{
  switch (code) {
  case JSON_RPC_E_PARSE_ERROR:
    return "Parse error";
  case JSON_RPC_E_INVALID_REQUEST:
    return "Invalid request";
  case JSON_RPC_E_METHOD_NOT_FOUND:
    return "Method not found";
  case JSON_RPC_E_INVALID_PARAMS:
    return "Invalid params";
  case JSON_RPC_E_INTERNAL_ERROR:
    return "Internal error";
  default:
    // Any code not listed above, such as 0 or -32000, gets this generic name.
    return "Server error";
  }
}

} // namespace

JSON_RPC_Object::~JSON_RPC_Object() = default;

JSON_RPC_Object JSON_RPC_Object::request(const json_spirit::Value& id, const std::string& method,
                                         const json_spirit::Value& params)
{
  JSON_RPC_Object o;
  o.type = TYPE_REQUEST;
  o.id = id;
  o.method = method;
  o.params = params;
  return o;
}

json_spirit::Value JSON_RPC_Object::to_json() const
{
  json_spirit::Object o;
  o["jsonrpc"] = "2.0";
  switch (type) {
  case TYPE_REQUEST:
    o["id"] = id;
    // A request is a notification plus an id, so this case falls through to add method and params.
    [[fallthrough]];
  case TYPE_NOTIFY:
    o["method"] = method;
    // Null params are left out rather than sent; from_json reads a missing params back as null.
    if (!params.is_null())
      o["params"] = params;
    break;
  case TYPE_RESPONSE:
    o["id"] = id;
    o["result"] = result;
    break;
  case TYPE_RESPONSE_ERROR: {
    o["id"] = id;
    json_spirit::Object e;
    e["code"] = errnum;
    // Example: errnum -32601 with an empty errmsg sends "Method not found".
    e["message"] = errmsg.empty() ? std::string(code_text(errnum)) : errmsg;
    e["data"] = data;
    o["error"] = std::move(e);
    break;
  }
  case TYPE_NONE:
    break;
  }
  return o;
}

bool JSON_RPC_Object::from_json(const json_spirit::Value& v, std::string& error)
{
  *this = JSON_RPC_Object();
  // Because of the reset above, every failed read leaves type at TYPE_NONE.
  if (v.type() != json_spirit::obj_type) {
    error = "a JSON-RPC message is an object";
    return false;
  }
  const json_spirit::Object& o = v.get_obj();
  const json_spirit::String_type* const version = json_spirit::object_get_str(o, "jsonrpc");
  if (version == nullptr || *version != "2.0") {
    error = "not a JSON-RPC 2.0 message";
    return false;
  }
  const json_spirit::Value* const id_v = json_spirit::object_get_value(o, "id");
  if (id_v != nullptr) {
    const json_spirit::Value_type t = id_v->type();
    // A real number, an object or an array as id is refused.
    if (t != json_spirit::str_type && t != json_spirit::int_type && t != json_spirit::null_type) {
      error = "\"id\" is neither a string, a number nor null";
      return false;
    }
    id = *id_v;
  }
  if (const json_spirit::String_type* const m = json_spirit::object_get_str(o, "method")) {
    method = *m;
    // Any id, even null, makes the message a request; only a missing id makes it a notification.
    type = id_v != nullptr ? TYPE_REQUEST : TYPE_NOTIFY;
    if (const json_spirit::Value* const p = json_spirit::object_get_value(o, "params"))
      params = *p;
    return true;
  }
  // A message with both method and result was already taken as a request above. In the same way,
  // result wins over error.
  if (const json_spirit::Value* const r = json_spirit::object_get_value(o, "result")) {
    type = TYPE_RESPONSE;
    result = *r;
    return true;
  }
  if (const json_spirit::Object* const e = json_spirit::object_get_object(o, "error")) {
    int code = 0;
    // A missing or non-integer code is refused, while message and data stay optional.
    if (!json_spirit::object_get(*e, "code", code)) {
      error = "\"error\" has no integer \"code\"";
      return false;
    }
    type = TYPE_RESPONSE_ERROR;
    errnum = code;
    json_spirit::object_get(*e, "message", errmsg);
    if (const json_spirit::Value* const d = json_spirit::object_get_value(*e, "data"))
      data = *d;
    return true;
  }
  error = "neither a request, a notification nor a response";
  return false;
}

JSON_RPC_Response::JSON_RPC_Response(const JSON_RPC_Object& request)
{
  type = TYPE_RESPONSE;
  id = request.id;
}

JSON_RPC_Object_var make_json_rpc_object(JSON_RPC_Object&& obj)
{
  // The nothrow new yields null when memory runs out, so the result is empty instead of throwing.
  return JSON_RPC_Object_var(new (std::nothrow) JSON_RPC_Object(std::move(obj)));
}
