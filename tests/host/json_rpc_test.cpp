// JSON-RPC messages on the wire, error sends, and the thread handler's channel handling.
#include "platform/json/json_parser.h"
#include "platform/jsonrpc/json_rpc_handler.h"
#include "testbed/fixtures/log_capture.h"

#include <gtest/gtest.h>

namespace {

// Parses expected JSON from text. A parse failure is a non-fatal test failure that names the text,
// and the default-constructed v is still returned, so the calling test keeps running.
json_spirit::Value json(const std::string& text)
{
  json_spirit::Value v;
  EXPECT_TRUE(json_spirit::read(text, v)) << text;
  return v;
}

TEST(JSON_RPC_Object, ReadsAndWritesEveryKind)
{
  struct Case {
    const char* text;
    JSON_RPC_Object::Type type;
  };
  // The type read back depends on which members are present: id with method is a request, method
  // without id is a notify, result is a response, and error is an error response. Writing the
  // object back must give the same JSON.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":1}})", JSON_RPC_Object::TYPE_REQUEST},
      {R"({"jsonrpc":"2.0","method":"n","params":[1]})", JSON_RPC_Object::TYPE_NOTIFY},
      {R"({"jsonrpc":"2.0","id":"x","result":[true]})", JSON_RPC_Object::TYPE_RESPONSE},
      {R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Invalid params","data":null}})",
       JSON_RPC_Object::TYPE_RESPONSE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    JSON_RPC_Object o;
    std::string error;
    ASSERT_TRUE(o.from_json(json(c.text), error)) << error;
    EXPECT_EQ(o.type, c.type);
    EXPECT_EQ(o.to_json(), json(c.text));
  }
  // Each text lacks something in turn: it is not an object, has no jsonrpc member, has a version
  // other than "2.0", has an object as its id, has none of method, result or error, or has an
  // error without a code. Each rejection must also fill error.
  const char* const bad[] = {
      "[]", R"({"id":1,"method":"m"})", R"({"jsonrpc":"1.0","id":1,"method":"m"})",
      R"({"jsonrpc":"2.0","id":{},"method":"m"})", R"({"jsonrpc":"2.0","id":1})",
      R"({"jsonrpc":"2.0","id":1,"error":{"message":"no code"}})"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    JSON_RPC_Object o;
    std::string error;
    EXPECT_FALSE(o.from_json(json(text), error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(JSON_RPC_Object, AnErrorWithoutATextIsSentWithItsCodesName)
{
  struct Case {
    int code;
    const char* message;
  };
  const Case cases[] = {
      {JSON_RPC_E_PARSE_ERROR, "Parse error"},       {JSON_RPC_E_INVALID_REQUEST, "Invalid request"},
      {JSON_RPC_E_METHOD_NOT_FOUND, "Method not found"}, {JSON_RPC_E_INVALID_PARAMS, "Invalid params"},
      {JSON_RPC_E_INTERNAL_ERROR, "Internal error"}, {-32000, "Server error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    JSON_RPC_Local_Channel channel;
    // The message is nullptr and data is null, so the channel must supply the text from the code.
    // -32000 has no constant of its own here and must go out as "Server error".
    ASSERT_EQ(channel.send_error(c.code, 3, nullptr, json_spirit::Value()), 0);
    ASSERT_EQ(channel.sent().size(), 1u);
    const json_spirit::Value wire = channel.sent()[0].to_json();
    const json_spirit::Object& error = wire.get_obj().at("error").get_obj();
    EXPECT_EQ(error.at("message"), json_spirit::Value(c.message));
    // The receiver reads it as the error's text.
    JSON_RPC_Object read;
    std::string why;
    ASSERT_TRUE(read.from_json(wire, why)) << why;
    EXPECT_EQ(read.errmsg, c.message);
  }
}

class Echo : public JSON_RPC_Thread_Handler {
protected:
  // Echo answers a request with its params as the result, under the request's id. Any other type,
  // such as a notify, gets an invalid-request error that carries the object's id.
  int handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj) override
  {
    if (obj->type != JSON_RPC_Object::TYPE_REQUEST)
      return channel->send_error(JSON_RPC_E_INVALID_REQUEST, obj->id, nullptr, json_spirit::Value());
    JSON_RPC_Response r(*obj);
    r.result = obj->params;
    return channel->send(r);
  }
};

TEST(JSON_RPC_Handler, AnswersThroughTheChannelAndDropsRequestsOfGoneRequesters)
{
  Echo echo;
  auto channel = std::make_shared<JSON_RPC_Local_Channel>();
  // A request with id 7 and params [1,2]. The reply must carry the same array as its result, under
  // id 7.
  JSON_RPC_Object_var req = make_json_rpc_object(JSON_RPC_Object::request(7, "echo", json("[1,2]")));
  EXPECT_EQ(echo.handle_object(channel, req), 0);
  // A default object whose only set field is the notify type. The error reply below therefore
  // carries "id":null.
  JSON_RPC_Object note;
  note.type = JSON_RPC_Object::TYPE_NOTIFY;
  EXPECT_EQ(echo.handle_object(channel, make_json_rpc_object(std::move(note))), 0);
  const std::vector<JSON_RPC_Object> sent = channel->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].to_json(), json(R"({"jsonrpc":"2.0","id":7,"result":[1,2]})"));
  EXPECT_EQ(sent[1].to_json(),
            json(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request","data":null}})"));

  // The log is captured before the call, so the message about the vanished channel can be checked.
  testbed::Log_Capture log;
  // gone outlives the block, but the channel's only other holder is destroyed when the block ends.
  // Handling through gone must return -1 and log that the requester has gone.
  JSON_RPC_Channel_ptr gone;
  {
    auto temporary = std::make_shared<JSON_RPC_Local_Channel>();
    gone = temporary;
  }
  EXPECT_EQ(echo.handle_object(gone, req), -1);
  EXPECT_TRUE(log.contains(LM_ERROR, "requester has gone"));
}

} // namespace
