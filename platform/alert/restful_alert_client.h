#pragma once
// Sends alerts to the backup server's alert service: POST "/k7/r/alert" with the host's access
// key in the "X-Access-Key" header and the body
//   {"error_id": <int64>, "params": <any JSON>, "count": <int>, "time": <seconds>}.
// The access key is a credential: it is never logged.
#include "platform/http/json_restful_client.h"
#include "platform/json/json_spirit_value.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

class RESTful_Alert_Client {
public:
  RESTful_Alert_Client();
  ~RESTful_Alert_Client();
  RESTful_Alert_Client(const RESTful_Alert_Client&) = delete;
  RESTful_Alert_Client& operator=(const RESTful_Alert_Client&) = delete;

  // Makes the client of the backup server at host:port (TLS when ssl). timeout_seconds and
  // retries: -1 for the defaults. False for an empty host, a port of 0 or an access key the
  // header cannot carry; the client then stays unusable.
  bool init(const std::string& host, std::uint16_t port, bool ssl, const std::string& access_key,
            int timeout_seconds, int retries);
  explicit operator bool() const { return client_ != nullptr; }

  // Files one alert. The four texts and the two times are kept for callers that name a job,
  // an object and a period; this service takes none of them. sync: wait for the answer (the
  // only way this client sends). True when the service accepted the alert.
  bool send_alert(std::int64_t error_id, const json_spirit::Value& params, int count,
                  const char* job_id, const char* object_id, const char* object_name,
                  const char* message, const time_t* first_time, const time_t* last_time,
                  int sync);

  static const char* const PATH;  // "/k7/r/alert"

private:
  std::unique_ptr<JSON_RESTful_Client> client_;
};
