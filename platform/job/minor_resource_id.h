#pragma once
// The catalog's minor resource id: which object inside a job's source resource a backup set
// belongs to (for FusionCompute, which VM of the resource).
#include <string>

// 16 lower-case hex digits, the same for the same two texts (FNV-1a 64 over
// resource_uuid, a NUL, object_uuid); different pairs give different ids with overwhelming
// likelihood.
std::string compute_minor_resource_id(const std::string& resource_uuid,
                                      const std::string& object_uuid);
