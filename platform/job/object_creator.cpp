/*
 * Explicit instantiation of the YAJL_Handler parser creator, matching the extern template declared
 * in the header.
 */
#include "platform/job/object_creator.h"

template class Object_Creator_T<YAJL_Handler>;
