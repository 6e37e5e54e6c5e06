#pragma once
// Test hook of the platform stand-ins (storage pool, catalog, the blocks of the state folder's
// memory-mapped files: FC_TEST_STATE_FAULT="allocate=ENOSPC"): a test names the operations that
// fail in an environment variable of the processes it starts, e.g.
//
//   FC_TEST_POOL_FAULT="write=ENOSPC,after=2,count=1;close"
//
// Each rule is "op[=ERRNO][,after=N][,count=N]" (rules separated by ';'): the first `after`
// calls of that operation in this process pass, then `count` of them fail (default 1; 0 = all
// from then on) with that errno (default EIO). An unset or empty variable injects nothing;
// a rule that does not parse is ignored. Only the stand-ins read it: the plug-in never does
// (it meets the fault through the platform's functions it calls).
namespace platform_test {

// The errno that this call of `op` fails with under the rules of the variable `env`, or 0.
// Thread-safe; counts calls per process.
int test_fault(const char* env, const char* op);

} // namespace platform_test
