/*
 * Defines Client_IO's destructor out of line, as a defaulted one.
 */
#include "platform/client_io/client_io.h"

Client_IO::~Client_IO() = default;
