/*
 * Holds only the virtual destructor of the connection interface.
 */
#include "backup/fusioncompute/agent/transfer/transfer_connection.h"

namespace fusioncompute {

Transfer_Connection::~Transfer_Connection() = default;

} // namespace fusioncompute
