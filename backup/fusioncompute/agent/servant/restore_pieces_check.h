#pragma once
// Before a restore writes its first byte, every piece the chain will replay (each set's pieces of
// every disk that has a restorer) is opened and checked as far as its header, range table and
// footer tell, without reading its data:
//
//   the piece is in the pool -> it reads as a whole chunk image (header, range table, footer at
//   the file's end) -> its header names the set the catalog lists it under -> its ranges lie
//   inside its disk (the backed-up volume's size)
//
// A missing, foreign, cut or damaged piece fails the VM before its disks are touched: over an
// existing VM, replaying the sets disk by disk would otherwise leave the disks written before
// the bad piece is met. A read that fails for an I/O reason (the pool, not the image) is tried
// again as a chunk's would be; what the image itself says is final at once. The chunks still
// check their piece's owner when they read it: a piece may change after this check.
namespace fusioncompute {

class VM_Restore;

// True when every piece checks. Otherwise false after one error line that names the piece
// ("<set uri>/<piece path>"), its set and disk, why, and that nothing was written to the VM;
// false also when the job was stopped meanwhile.
bool check_restore_pieces(VM_Restore& vm_restore);

} // namespace fusioncompute
