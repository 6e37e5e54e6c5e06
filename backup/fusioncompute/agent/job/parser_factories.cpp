// The four exported parser creator factories of FusionCompute backup and restore jobs.
#include "backup/fusioncompute/agent/job/backup_options.h"
#include "backup/fusioncompute/agent/job/backup_source.h"
#include "backup/fusioncompute/agent/job/restore_options.h"
#include "backup/fusioncompute/agent/job/restore_source.h"
#include "backup/job/service_factory.h"
#include "backup/job_def/job_json_parser.h"
#include "backup/job_def/job_source_parser.h"
#include "backup/job_def/object_creator_impl_t.h"
#include "platform/job/object_creator.h"

namespace {

using Creator_Base = Object_Creator_T<YAJL_Handler>;

// Pairs the shared creator base with one parser type P; each exported pair below instantiates one
// such creator.
template <class P>
using Creator = Object_Creator_Impl_T<Creator_Base, P>;

// A creator runs its fini before it is destroyed.
void finish_and_destroy(void* p)
{
  // A null pointer is ignored, so the cast, fini and delete below never see null.
  if (p == nullptr)
    return;
  // service_object_cast turns the opaque pointer from the service layer back into the creator
  // base, so fini and delete act on that type.
  Creator_Base* const creator = service_object_cast<Creator_Base>(p);
  creator->fini();
  delete creator;
}

} // namespace

// For each NAME, the macro exports a _gobble_NAME that finishes and deletes a creator. It also
// exports a _make_NAME that builds a Creator<PARSER> through make_service_object, passing the
// gobbler and &_gobble_NAME.
#define FUSIONCOMPUTE_PARSER_CREATOR(NAME, PARSER)                                               \
  FUSIONCOMPUTE_EXPORT void _gobble_##NAME(void* p) { finish_and_destroy(p); }                    \
  FUSIONCOMPUTE_EXPORT Creator_Base* _make_##NAME(Object_Creator_Exterminator* gobbler)           \
  {                                                                                              \
    return make_service_object<Creator<PARSER>, Creator_Base>(gobbler, &_gobble_##NAME);         \
  }

// Options documents get the JSON parser and source documents the source parser, once for the
// backup job and once for the restore job, giving four exported pairs.
FUSIONCOMPUTE_PARSER_CREATOR(FusionCompute_Backup_Options_Parser_Creator,
                             Job_JSON_Parser<fusioncompute::Backup_Options>)
FUSIONCOMPUTE_PARSER_CREATOR(FusionCompute_Backup_Source_Parser_Creator,
                             Job_Source_Parser<fusioncompute::Backup_Source>)
FUSIONCOMPUTE_PARSER_CREATOR(FusionCompute_Restore_Options_Parser_Creator,
                             Job_JSON_Parser<fusioncompute::Restore_Options>)
FUSIONCOMPUTE_PARSER_CREATOR(FusionCompute_Restore_Source_Parser_Creator,
                             Job_Source_Parser<fusioncompute::Restore_Source>)
