// Sorts the ioctls, answers the small queries, and widens the records of 32-bit programs.
#include "qx_tav/ioctl.h"

#include "build_settings.h"
#include "log/lockup.h"
#include "platform/files.h"
#include "platform/string.h"
#include "qx_tav/controller.h"
#include "qx_tav/debug.h"
#include "qx_tav/passthru.h"
#include "qx_tav/scan.h"
#include "wire/ioctl.h"

namespace {

constexpr int ANY_HOST_NUMBER = 1;

struct {
    u32 major;
    ctlr_info* controller;
} cch_dev;

template <typename Record>
int give(user_address argument, const Record& record)
{
    if (argument == 0)
        return -ERR_INVAL;
    return copy_to_user(argument, &record, sizeof(record)) == 0 ? 0 : -ERR_FAULT;
}

template <typename Record>
int take(user_address argument, Record& record)
{
    if (argument == 0)
        return -ERR_INVAL;
    return copy_from_user(&record, argument, sizeof(record)) == 0 ? 0 : -ERR_FAULT;
}

// The settings are checked, and then ignored.
int set_coalescing(user_address argument)
{
    vciss_coalescing wanted;
    if (const int error = take(argument, wanted))
        return error;
    return wanted.delay == 0 && wanted.count == 0 ? -ERR_INVAL : 0;
}

int set_node_name(user_address argument)
{
    vciss_node_name ignored;
    return take(argument, ignored);
}

vciss_firmware_version firmware_version(const ctlr_info& h)
{
    vciss_firmware_version version{};
    if (h.inquiry_data)
        vmk_Memcpy(version.text, h.inquiry_data->version, sizeof(version.text));
    return version;
}

int give_lun_info(const ctlr_info& h, user_address argument)
{
    const vciss_lun_info info{.lun_id = h.scsi_host->host_no, .open_count = 1, .partition_count = 0};
    return copy_to_user(argument, &info, sizeof(info)) == 0 ? 0 : -ERR_FAULT;
}

int run_passthru(ctlr_info& h, u32 command, user_address argument, bool from_user = true, passthru_call* call = nullptr)
{
    if (command == VCISS_PASSTHRU)
        return do_qxsrahci_passthru(h, argument, call);
    return do_qxsrahci_big_passthru(h, argument, from_user, call);
}

// The removal counts out an admitted call whose command it took over, which then touches the controller no more.
int run_admitted_passthru(ctlr_info& h, u32 command, user_address argument, bool from_user = true,
                          passthru_call* given = nullptr)
{
    if (firmware_locked_up())
        return -ERR_IO; // nothing would ever answer it
    {
        spin_guard guard(h.passthru_lock);
        if (h.passthru_count >= PASSTHRU_COMMANDS)
            return -ERR_AGAIN;
        h.passthru_count++;
    }
    passthru_call mine{};
    passthru_call& call = given != nullptr ? *given : mine;
    call.admitted = true;
    const int result = run_passthru(h, command, argument, from_user, &call);
    if (result == PASSTHRU_TAKEN_OVER)
        return result;
    spin_guard guard(h.passthru_lock);
    if (h.passthru_count == 0)
        printk("Bug detected, passthru_count seems to be incorrect.\n");
    else
        h.passthru_count--;
    return result;
}

int native_ioctl(ctlr_info& h, u32 command, user_address argument)
{
    switch (command) {
    case VCISS_GET_PCI_INFO:
        return give(argument, vciss_pci_info{h.pdev->bus, h.pdev->devfn, h.pdev->domain, h.board_id});
    case VCISS_GET_COALESCING:
        return give(argument, vciss_coalescing{});
    case VCISS_SET_COALESCING:
        return set_coalescing(argument);
    case VCISS_GET_NODE_NAME:
        return give(argument, vciss_node_name{});
    case VCISS_SET_NODE_NAME:
        return set_node_name(argument);
    case VCISS_GET_HEARTBEAT:
    case VCISS_GET_BUS_TYPES:
        return give(argument, le<u32>{0});
    case VCISS_GET_FIRMWARE_VERSION:
        return give(argument, firmware_version(h));
    case VCISS_GET_DRIVER_VERSION:
        return give(argument, le<u32>{BUILD_DRIVER_NUMBER});
    case VCISS_GET_LUN_INFO:
        return give_lun_info(h, argument);
    case VCISS_REVALIDATE_VOLUMES:
    case VCISS_DEREGISTER_DISK:
    case VCISS_REGISTER_NEW_DISK:
        qxsrahci_update_disk_devices(h, ANY_HOST_NUMBER);
        return 0;
    case VCISS_PASSTHRU:
    case VCISS_BIG_PASSTHRU:
        return run_admitted_passthru(h, command, argument);
    default:
        printk("Returning ENOTTY, cmd: %08x\n", command);
        return -ERR_NOTTY;
    }
}

passthru_request widened(const passthru_request_32& narrow)
{
    return {.command = narrow.command, .buffer_size = narrow.buffer_size, .buffer = narrow.buffer.get()};
}

big_passthru_request widened(const big_passthru_request_32& narrow)
{
    return {.command = narrow.command,
            .piece_size = narrow.piece_size,
            .buffer_size = narrow.buffer_size,
            .buffer = narrow.buffer.get()};
}

// Of the caller's own record, only the error information changes.
template <typename Narrow>
int run_widened(ctlr_info& h, u32 native_command, user_address argument)
{
    Narrow narrow;
    if (copy_from_user(&narrow, argument, sizeof(narrow)) != 0)
        return -ERR_FAULT;
    const auto wide = widened(narrow);
    const user_address copy = compat_alloc_user_space(sizeof(wide));
    if (copy_to_user(copy, &wide, sizeof(wide)) != 0)
        return -ERR_FAULT;
    if (const int error = native_ioctl(h, native_command, copy))
        return error;
    constexpr size_t ERROR_AT = offsetof(passthru_command, error);
    return copy_in_user(argument + ERROR_AT, copy + ERROR_AT, sizeof(passthru_error_info)) == 0 ? 0 : -ERR_FAULT;
}

int qxsrahci_ioctl32_big_passthru(ctlr_info& h, user_address argument)
{
    QxDebugPrint(0, "%s: starting\n", __func__);
    const int result = run_widened<big_passthru_request_32>(h, VCISS_BIG_PASSTHRU, argument);
    QxDebugPrint(0, "%s: returning\n", __func__);
    return result;
}

int compat_ioctl(ctlr_info& h, u32 command, user_address argument)
{
    switch (command) {
    case VCISS_GET_PCI_INFO:
    case VCISS_GET_COALESCING:
    case VCISS_SET_COALESCING:
    case VCISS_GET_NODE_NAME:
    case VCISS_SET_NODE_NAME:
    case VCISS_GET_HEARTBEAT:
    case VCISS_GET_BUS_TYPES:
    case VCISS_GET_FIRMWARE_VERSION:
    case VCISS_GET_DRIVER_VERSION:
    case VCISS_GET_LUN_INFO:
    case VCISS_REVALIDATE_VOLUMES:
    case VCISS_DEREGISTER_DISK:
    case VCISS_REGISTER_NEW_DISK:
    case VCISS_REGISTER_NUMBERED_DISK:
    case VCISS_RESCAN_DISK:
        return native_ioctl(h, command, argument);
    case VCISS_PASSTHRU_32:
        return run_widened<passthru_request_32>(h, VCISS_PASSTHRU, argument);
    case VCISS_BIG_PASSTHRU_32:
        return qxsrahci_ioctl32_big_passthru(h, argument);
    case VCISS_PASSTHRU:
    case VCISS_BIG_PASSTHRU:
        return run_passthru(h, command, argument);
    default:
        QxDebugPrint(0, "%s: BAD Ioctl cmd = 0x%x\n", "qxsrahci_compat_ioctl", command);
        return -ERR_NOIOCTLCMD;
    }
}

ctlr_info* registered_controller(const device_file& file)
{
    if (!cch_dev.controller)
        printk("<4>qxtav: Failed lookup of character device for major number %d\n", file.major);
    return cch_dev.controller;
}

int qxtav_char_ioctl(device_file* file, u32 command, user_address argument)
{
    if (file->major == 0) {
        printk("<4>QXTAV: Invalid Char Device major: %d\n", file->major);
        return -ERR_NODEV;
    }
    if (file->major != cch_dev.major) {
        printk("<4>qxtav: No matching char dev found for major number %d\n", file->major);
        return -ERR_NODEV;
    }
    ctlr_info* h = registered_controller(*file);
    return h ? native_ioctl(*h, command, argument) : -ERR_NODEV;
}

int qxtav_char_compat_ioctl(device_file* file, u32 command, user_address argument)
{
    if (file->major == 0) {
        printk("<4>qxtav: Invalid Char Device major: %d\n", file->major);
        return -ERR_NODEV;
    }
    ctlr_info* h = registered_controller(*file);
    return h ? compat_ioctl(*h, command, argument) : -ERR_NODEV;
}

// The device keeps nothing per open.
int qxtav_char_open(device_file*)
{
    return 0;
}

constexpr file_operations qxtav_char_fops = {
    .ioctl = qxtav_char_ioctl,
    .compat_ioctl = qxtav_char_compat_ioctl,
    .open = qxtav_char_open,
};

} // namespace

int qxsrahci_ioctl(scsi_device* device, u32 command, user_address argument)
{
    return native_ioctl(*controller_of(*device->host), command, argument);
}

int qxsrahci_compat_ioctl(scsi_device* device, u32 command, user_address argument)
{
    return compat_ioctl(*controller_of(*device->host), command, argument);
}

int qxsrahci_kernel_big_passthru(scsi_device* device, big_passthru_request& request, passthru_call& call)
{
    return run_admitted_passthru(*controller_of(*device->host), VCISS_BIG_PASSTHRU,
                                 reinterpret_cast<uintptr_t>(&request), false, &call);
}

bool qxtav_register_controller(ctlr_info& h)
{
    const int major = register_chrdev(h.devname, &qxtav_char_fops);
    if (major < 0) {
        printk("<4>qxtav%d: failed to register char device %s\n", h.ctlr, h.devname);
        return false;
    }
    cch_dev = {static_cast<u32>(major), &h};
    printk("Created character device %s, major %d\n", h.devname, major);
    printk("qxtav_register_controller passed\n");
    return true;
}

void qxtav_unregister_controller()
{
    if (cch_dev.controller)
        unregister_chrdev(cch_dev.major);
    cch_dev = {};
}
