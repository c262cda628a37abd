// The management ioctls, which arrive through a SCSI device or through the controller's character device.
#pragma once

#include "platform/scsi.h"
#include "wire/ioctl.h"

struct ctlr_info;
struct passthru_call;

// 0 or a negative error number. All may sleep.
int qxsrahci_ioctl(scsi_device* device, u32 command, user_address argument);
int qxsrahci_compat_ioctl(scsi_device* device, u32 command, user_address argument);
// The big pass-through of a record and buffer that lie in the kernel's memory, under the same admission limit. Its
// result is PASSTHRU_TAKEN_OVER when the removal took its command over; the `call` is then told before the wait ends.
int qxsrahci_kernel_big_passthru(scsi_device* device, big_passthru_request& request, passthru_call& call);

// The character device. Unregistering one that is not registered does nothing.
bool qxtav_register_controller(ctlr_info& h);
void qxtav_unregister_controller();
