/*
 * Defines the abstract CNA disk client's defaulted virtual destructor out of line.
 */
#include "backup/fusioncompute/agent/client/fusioncompute_client.h"

namespace fusioncompute {

FusionCompute_Client::~FusionCompute_Client() = default;

} // namespace fusioncompute
