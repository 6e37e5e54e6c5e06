/*
 * Restores one disk by writing its ranges through one CNA client of a VRM restore resource.
 * prepare creates the resource for the target volume, looks up the LUN WWNs in SAN mode and makes
 * the client. Each write of a writer first prolongs the resource, then writes the range and
 * requires every byte to be taken. finish closes the client and reports whether the close
 * succeeded. release closes any client still left and releases the resource, keeping it when that
 * fails; writers reach the resource and the client through the restore, whose friend they are.
 */
#include "backup/fusioncompute/agent/servant/nfs_disk_restore.h"

#include "backup/fusioncompute/agent/common/urn_uri.h"
#include "backup/fusioncompute/agent/servant/vm_restore.h"
#include "backup/qorv/check_macros.h"
#include "platform/servant/posix_error.h"

#include <ace/Log_Msg.h>

#include <new>

namespace fusioncompute {

NFS_Disk_Restore::~NFS_Disk_Restore()
{
  // The client first (it closes the file and the connection), then the resource, whose
  // destructor releases it on VRM.
  if (cli_)
    cli_->close();
  cli_.reset();
  resource_.reset();
}

std::size_t NFS_Disk_Restore::block_size() const
{
  // The cast comes before the product, so it is computed in size_t; for example a block_size of
  // 65536 gives 8388608.
  return static_cast<std::size_t>(vol_.block_size) * 128;
}

bool NFS_Disk_Restore::prepare()
{
  // The target volume is looked up by the disk's uuid; an unknown one fails prepare.
  const std::shared_ptr<const Volume> disk = vm_restore_.volume(uuid());
  QORV_CHECK_NULL(disk.get(), false);
  VM_Restore& vm = vm_restore_;
  // The stop test captures the VM restore by reference, so resource_ must not outlive vm_restore_.
  resource_ = std::make_shared<Normal_Resource>(false, vm.vcenter().vrm(),
                                                [&vm] { return vm.is_stopped(); });
  // Recorded as soon as VRM names it: a servant killed while it lives leaves it to the next
  // run of the VM.
  resource_->on_making(vm.journal_making(Run_Journal::RESOURCE));
  resource_->on_named(vm.journal_named(Run_Journal::RESOURCE));
  const int rc = resource_->create_resource(*disk, param().vrm_info_.transport_host, std::string(),
                                            std::string(), param().trans_mode_ == "lanssl", 7200);
  // The three resource-limit codes end prepare at info level rather than as errors.
  if (rc == BACKUP_RESC_LIMIT || rc == BACKUP_AND_RESTORE_RESC_LIMIT || rc == RESTORE_RESC_LIMIT) {
    ACE_DEBUG((LM_INFO, "Failed to prepare NFS disk %s(%s) for restore: resource limit reached.\n",
               name().c_str(), uuid().c_str()));
    return false;
  }
  // luns stays empty outside SAN mode and is local, since only this one client is made from it.
  Volume::LUN_WWNs luns;
  if (param().trans_mode_ == "san") {
    std::string ds_uri;
    urn_to_uri(disk->datastore_urn, ds_uri);
    if (!vm.vcenter().query_lun_wwns(ds_uri, luns)) {
      ACE_ERROR((LM_ERROR, "Failed to query LUN WWNs of datastore %s for disk %s(%s) of VM %s(%s).\n",
                 ds_uri.c_str(), name().c_str(), uuid().c_str(), vm_name(), vm_uuid()));
      return false;
    }
  }
  cli_ = resource_->generate_client(luns, param().retry_, param().sock_timeout_,
                                    param().trans_mode_ == "san" ? FusionCompute_Mode_SAN
                                                                 : FusionCompute_Mode_LAN);
  // When no client is made, resource_ is still held; release or the destructor deals with it.
  QORV_CHECK_NULL(cli_.get(), false);
  return true;
}

std::unique_ptr<Disk_Restore::Disk_Writer> NFS_Disk_Restore::make_writer()
{
  // An allocation failure yields an empty pointer.
  return std::unique_ptr<Disk_Writer>(new (std::nothrow) NFS_Disk_Writer(*this));
}

bool NFS_Disk_Restore::finish()
{
  // Without a client, because prepare failed or finish already ran, there is nothing to confirm
  // and the result is false.
  QORV_CHECK_NULL(cli_.get(), false);
  // Closing the file is where the CNA host reports what it could not store.
  const bool ok = cli_->close();
  // The client is dropped whatever close returned, so release and the destructor do not close it
  // again.
  cli_.reset();
  return ok;
}

bool NFS_Disk_Restore::release()
{
  // After finish no client is left, and only the resource is released.
  if (cli_)
    cli_->close();
  cli_.reset();
  if (!resource_)
    return true;
  // On failure resource_ is kept, and the destructor's reset releases it.
  if (!resource_->release_resource()) {
    ACE_ERROR((LM_ERROR, "Failed to release restore task resource of disk %s(%s) of VM %s(%s).\n",
               name().c_str(), uuid().c_str(), vm_name(), vm_uuid()));
    return false;
  }
  resource_.reset();
  return true;
}

bool NFS_Disk_Restore::NFS_Disk_Writer::write(const void* buf, std::uint64_t buf_len,
                                              off64_t offset)
{
  // Writers are made only by this restore, so the cast finds it; null means the writer was
  // misused.
  NFS_Disk_Restore* const restore = dynamic_cast<NFS_Disk_Restore*>(&disk_restore_);
  QORV_CHECK_NULL(restore, false);
  QORV_CHECK_NULL(restore->resource_.get(), false);
  QORV_CHECK_NULL(restore->cli_.get(), false);
  const VM_Restore_Param& p = param();
  const FusionCompute_VM& vm = restore->vm();
  // Each write prolongs the resource first, keeping the attachment alive between ranges.
  if (!restore->resource_->prolong(p.resource_.delay, p.resource_.update_interval)) {
    ACE_ERROR((LM_ERROR, "Failed to keep the attachment of the disk %s(%s) of VM %s(%s).\n",
               restore->name().c_str(), restore->uuid().c_str(), vm.name().c_str(),
               vm.uuid().c_str()));
    return false;
  }
  // A negative result carries the errno negated, which is logged with its text.
  const ssize_t n = restore->cli_->write_disk(buf, static_cast<std::uint64_t>(offset), buf_len);
  if (n < 0) {
    const int err = static_cast<int>(-n);
    const POSIX_Error text(err, 0);
    ACE_ERROR((LM_ERROR,
               "Failed to write the range [%Q %Q) to NFS disk %s(%s) of VM %s(%s), errno=%d %s.\n",
               static_cast<unsigned long long>(offset),
               static_cast<unsigned long long>(offset) + buf_len, restore->name().c_str(),
               restore->uuid().c_str(), vm.name().c_str(), vm.uuid().c_str(), err, text.c_str()));
    return false;
  }
  // A short write is a failure as well, for example 1024 bytes taken out of 4096.
  if (static_cast<std::uint64_t>(n) == buf_len)
    return true;
  ACE_ERROR((LM_ERROR,
             "Failed to write the range [%Q %Q) to NFS disk %s(%s) of VM %s(%s), expected written %Q bytes, got %b bytes.\n",
             static_cast<unsigned long long>(offset),
             static_cast<unsigned long long>(offset) + buf_len, restore->name().c_str(),
             restore->uuid().c_str(), vm.name().c_str(), vm.uuid().c_str(),
             static_cast<unsigned long long>(buf_len), n));
  return false;
}

} // namespace fusioncompute
