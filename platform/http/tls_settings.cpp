/*
 * Builds TLS settings from the environment; verification stays on unless FC_TLS_VERIFY matches an
 * off word, in any case.
 */
#include "platform/http/tls_settings.h"

#include <strings.h>

#include <cstdlib>

TLS_Settings tls_settings_from_env()
{
  TLS_Settings s;
  if (const char* v = std::getenv("FC_TLS_VERIFY")) {
    for (const char* off : {"0", "no", "off", "false"})
      if (strcasecmp(v, off) == 0)
        s.verify_peer = false;
  }
  if (const char* f = std::getenv("FC_TLS_CA_FILE"))
    s.ca_file = f;
  return s;
}
