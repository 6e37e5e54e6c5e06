/*
 * Gates VRM URIs on uri_to_urn converting them, and masks unprintable bytes of outside text for
 * log lines.
 */
#include "backup/fusioncompute/agent/common/vrm_uri_check.h"

#include "backup/fusioncompute/agent/common/urn_uri.h"

#include <ace/Log_Msg.h>

namespace fusioncompute {

bool check_vrm_uri(const std::string& uri)
{
  // uri_to_urn converts exactly the paths of that shape.
  std::string urn;
  if (uri_to_urn(uri, urn))
    return true;
  ACE_ERROR((LM_ERROR, "Refusing '%s' as a VRM URI.\n", printable_for_log(uri).c_str()));
  return false;
}

std::string printable_for_log(const std::string& text)
{
  std::string out(text);
  // Where char is signed, bytes above 0x7e are negative, so the first test catches them too.
  for (char& c : out)
    if (c < 0x20 || c > 0x7e)
      c = '?';
  return out;
}

} // namespace fusioncompute
