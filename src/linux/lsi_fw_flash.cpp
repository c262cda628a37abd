// The flash and diagnostic tools' ioctls on the SAS adapter. Nothing goes to the adapter directly: an adapter message
// or a diagnostic-buffer operation is packed into a buffer and sent to the firmware as a big pass-through of the
// adapter pass-through command, whose back-end writes the adapter's reply into the same buffer. Only the controller
// information is answered here.
//
// Every size that the caller gives is added up in 64 bits and bounded by what a big pass-through can carry; the
// buffers are zeroed, so that nothing but the adapter's answer and the caller's own data goes back.
#include "linux/lsi_fw_flash.h"

#include "build_settings.h"
#include "log/lockup.h"
#include "platform/memory.h"
#include "platform/pci.h"
#include "platform/print.h"
#include "platform/string.h"
#include "qx_tav/command.h"
#include "qx_tav/controller.h"
#include "qx_tav/debug.h"
#include "qx_tav/device_table.h"
#include "qx_tav/ioctl.h"
#include "qx_tav/passthru.h"
#include "util/bits.h"
#include "wire/adapter_ioctl.h"
#include "wire/adapter_passthrough.h"
#include "wire/bmic.h"
#include "wire/ioctl.h"

#include <utility>

namespace {

constexpr u32 DATA_FROM_ADAPTER_AT = 128; // behind the adapter's reply
constexpr u32 SMALLEST_DATA_AREA = 8;
constexpr u32 SMALLEST_BUFFER = DATA_FROM_ADAPTER_AT + SMALLEST_DATA_AREA;
constexpr u64 LARGEST_BUFFER = u64{PASSTHRU_MAX_PIECES} * PASSTHRU_PIECE_LIMIT;
constexpr u32 DUMP_LIMIT = 256;
constexpr u32 PCI_REVISION_OFFSET = 8;
constexpr u32 INFO_READ_SIZE = 72;
constexpr u32 DIAG_HEAD_SIZE = sizeof(fw_diag_request_header);

// The big pass-through's CDB: a BMIC read or write of the adapter pass-through, with the buffer's size and the kind.
constexpr u8 PASSTHRU_CDB_LENGTH = sizeof(adapter_passthrough_cdb);
constexpr u8 TYPE_BOTH_WAYS_SIMPLE = 0xE0;
constexpr u32 LONGEST_COMMAND_TIMEOUT = 0xFFFF;
// A diagnostic operation's record has no time-out of its own. The adapter answers one at once, or after a buffer post
// at the latest; one that it keeps longer has been lost, and the tool is told so rather than kept waiting for ever.
constexpr u32 DIAG_OPERATION_TIMEOUT = 10;

bool first_missing_controller_mpt = true;
bool first_missing_controller_diag = true;

void trace(const char* function, const char* step)
{
    QxDebugPrint(0, "%s: %s\n", function, step);
}

void failure_line(int line, const char* function)
{
    printk("<3>failure at %s:%d/%s()!\n", "linux/lsi_fw_flash", line, function);
}

// The kernel's own allocations, given back at the end of the scope.
struct kernel_block {
    void* bytes = nullptr;
    explicit kernel_block(size_t size) : bytes(kzalloc(size, GFP_KERNEL)) {}
    ~kernel_block() { kfree(bytes); }
    kernel_block(const kernel_block&) = delete;
    kernel_block& operator=(const kernel_block&) = delete;
    u8* data() const { return static_cast<u8*>(bytes); }
};

// The controller's SCSI device, with a reference that the end of the scope gives back.
struct controller_device {
    scsi_device* device = nullptr;
    explicit controller_device(bool& first_time)
    {
        if (disk_h_ptr != nullptr && disk_h_ptr->scsi_host != nullptr)
            device = qxtav_find_scsi_device(*disk_h_ptr);
        if (device == nullptr && !first_time)
            printk("<7>%s: Could not find controller\n", "qxtav_fw_flash_do_ioctl");
        first_time = false;
    }
    ~controller_device()
    {
        if (device != nullptr)
            scsi_device_put(device);
    }
    controller_device(const controller_device&) = delete;
    controller_device& operator=(const controller_device&) = delete;
};

// A tool's ioctl, from its entry to its return, and what it holds while its message is with the firmware. The removal
// waits for every call to return before the SCSI host and the controller go. A call whose message the stopped firmware
// never answers is ended by the removal, which takes that message over: before the call wakes, the removal frees the
// call's memory and takes the controller's SCSI device from it, and counts the call out, so that on its way back the
// call frees nothing and touches nothing of the driver.
class tool_call {
public:
    tool_call()
    {
        spin_guard guard(lock);
        next_ = first;
        first = this;
    }
    ~tool_call()
    {
        spin_guard guard(lock);
        for (tool_call** link = &first; *link != nullptr; link = &(*link)->next_) {
            if (*link == this) {
                *link = next_;
                break;
            }
        }
    }
    tool_call(const tool_call&) = delete;
    tool_call& operator=(const tool_call&) = delete;

    // What the call's message holds; the call stays inside the driver until they are given back.
    void hold(kernel_block& record, kernel_block& buffer, controller_device& controller)
    {
        spin_guard guard(lock);
        record_ = &record;
        buffer_ = &buffer;
        controller_ = &controller;
    }
    passthru_call& passthru() { return passthru_; }

    static bool any()
    {
        spin_guard guard(lock);
        return first != nullptr;
    }

    // The call whose message's wait is `passthru`, with its memory freed, counted out; its device, which the caller
    // gives back outside every lock, or null.
    static scsi_device* end(const passthru_call* passthru)
    {
        spin_guard guard(lock);
        for (tool_call** link = &first; *link != nullptr; link = &(*link)->next_) {
            tool_call& call = **link;
            if (&call.passthru_ != passthru)
                continue;
            *link = call.next_;
            if (call.record_ != nullptr)
                kfree(std::exchange(call.record_->bytes, nullptr));
            if (call.buffer_ != nullptr)
                kfree(std::exchange(call.buffer_->bytes, nullptr));
            return call.controller_ != nullptr ? std::exchange(call.controller_->device, nullptr) : nullptr;
        }
        return nullptr;
    }

private:
    static inline spinlock_t lock;
    static inline tool_call* first;
    tool_call* next_ = nullptr;
    kernel_block* record_ = nullptr;
    kernel_block* buffer_ = nullptr;
    controller_device* controller_ = nullptr;
    passthru_call passthru_{};
};

// A time-out of 0 sets no limit; one beyond what the command block holds is its longest.
big_passthru_request passthru_record(bool sends, u8 kind, u8* buffer, u32 size, u32 timeout)
{
    big_passthru_request request{};
    request.command.CDBLen = PASSTHRU_CDB_LENGTH;
    request.command.Timeout = static_cast<u16>(min<u32>(timeout, LONGEST_COMMAND_TIMEOUT));
    request.command.Type = view_as<ciss_type_byte>(&TYPE_BOTH_WAYS_SIMPLE);
    auto& cdb = view_as<adapter_passthrough_cdb>(request.command.CDB);
    cdb.opcode = sends ? SCSI_BMIC_DATA_OUT : SCSI_BMIC_DATA_IN;
    cdb.operation = BMIC_PAL_PASS_THRU;
    cdb.buffer_size = size;
    cdb.kind = kind;
    request.piece_size = PASSTHRU_PIECE_LIMIT;
    request.buffer_size = size;
    request.buffer = reinterpret_cast<uintptr_t>(buffer);
    return request;
}

int controller_info(user_address argument)
{
    adapter_info info{};
    if (copy_from_user(&info, argument, INFO_READ_SIZE) != 0)
        return -ERR_FAULT;
    if (info.header.ioc_number != 0)
        return -ERR_NOTTY;
    const adapter_ioctl_header header = info.header;
    info = {};
    info.header = header;
    info.adapter_type = ADAPTER_TYPE_SAS;
    if (const ctlr_info* h = disk_h_ptr; h != nullptr) {
        info.pci_device = h->pdev->id.device;
        info.pci_revision = pci_read_config_byte(h->pdev, PCI_REVISION_OFFSET);
        info.subsystem_device = h->board_id >> 16;
        info.subsystem_vendor = h->board_id & 0xFFFF;
    }
    vmk_Snprintf(info.driver_version, sizeof(info.driver_version), "%s-%u", BUILD_DRIVER_VERSION, BUILD_DRIVER_NUMBER);
    const u32 size = min<u32>(header.max_data_size, sizeof(info));
    return copy_to_user(argument, &info, size) == 0 ? 0 : -ERR_FAULT;
}

// The buffer's size for an MPT command, or 0 when the caller's sizes do not fit one.
u64 command_buffer_size(const adapter_command& command, bool sends)
{
    const u64 frame = u64{command.frame_dwords} * 4;
    const u64 size = sends
                         ? max<u64>(command.data_out_size + frame + sizeof(adapter_passthrough_header), SMALLEST_BUFFER)
                         : max<u64>(command.data_in_size, SMALLEST_DATA_AREA) + DATA_FROM_ADAPTER_AT;
    if (!sends && frame + sizeof(adapter_passthrough_header) > DATA_FROM_ADAPTER_AT)
        return 0;
    return size <= LARGEST_BUFFER ? size : 0;
}

// The data area goes to the data-in buffer, never more than the caller said it holds.
int copy_answer(const adapter_command& command, const u8* buffer, u32 size, u32 data_at, u32 data_size, bool copy_data)
{
    static constexpr char function[] = "qxtav_do_mpt_command";
    if (copy_data) {
        trace(function, "A - Calling copy_to_user");
        const u32 bytes = min<u32>(data_size, command.data_in_size);
        if (bytes != 0 && copy_to_user(command.data_in_buffer, buffer + data_at, bytes) != 0)
            return -ERR_NODATA;
        trace(function, "A - Called copy_to_user");
    }
    if (command.reply_size != 0) {
        trace(function, "B - Calling copy_to_user");
        if (copy_to_user(command.reply_buffer, buffer, min<u32>(command.reply_size, size)) != 0)
            return -ERR_NODATA;
        trace(function, "B - Called copy_to_user");
    }
    return 0;
}

int qxtav_do_mpt_command(tool_call& call, user_address argument)
{
    static constexpr char function[] = "qxtav_do_mpt_command";
    trace(function, "Starting");
    adapter_command command{};
    if (copy_from_user(&command, argument, offsetof(adapter_command, frame)) != 0)
        return -ERR_FAULT;
    trace(function, "Calling alloc_user_memory");
    kernel_block record(sizeof(big_passthru_request));
    trace(function, "Called alloc_user_memory");
    if (record.data() == nullptr)
        return -ERR_NOMEM;

    const bool sends = command.data_out_size != 0;
    const u64 size = command_buffer_size(command, sends);
    if (size == 0)
        return -ERR_INVAL;
    const u32 frame = command.frame_dwords * 4;
    const u32 data_at = sends ? sizeof(adapter_passthrough_header) + frame : DATA_FROM_ADAPTER_AT;
    const u32 data_size = sends ? u32{command.data_out_size} : u32{command.data_in_size};
    trace(function, "B - Calling alloc_user_memory");
    kernel_block buffer(size);
    trace(function, "B - Called alloc_user_memory");
    if (buffer.data() == nullptr)
        return -ERR_NOMEM;
    auto& head = view_as<adapter_passthrough_header>(buffer.data());
    head.flags = static_cast<u16>(sends ? u32{PASSTHRU_DATA_TO_ADAPTER} : 0);
    head.message_dwords = static_cast<u16>(command.frame_dwords);
    head.data_length = data_size;

    trace(function, "B - Calling copy_from_user");
    if (copy_from_user(buffer.data() + sizeof(head), argument + offsetof(adapter_command, frame), frame) != 0)
        return -ERR_FAULT;
    trace(function, "B - Called copy_from_user");
    if (sends && copy_from_user(buffer.data() + data_at, command.data_out_buffer, data_size) != 0)
        return -ERR_FAULT;
    trace(function, "C - Called copy_from_user");

    QxDebugPrint(0, "%s: C - Calling qxtav_find_scsi_device h=%p\n", function, static_cast<void*>(disk_h_ptr));
    controller_device controller(first_missing_controller_mpt);
    QxDebugPrint(0, "%s: C - Called qxtav_find_scsi_device %p\n", function, static_cast<void*>(controller.device));
    if (controller.device == nullptr)
        return 0;

    auto& request = view_as<big_passthru_request>(record.data());
    request = passthru_record(sends, PASSTHRU_KIND_MESSAGE, buffer.data(), static_cast<u32>(size), command.timeout);
    int result = 0;
    if (command.header.ioc_number != ADAPTER_IOC_NONE) {
        trace(function, "Calling do_ioctl");
        call.hold(record, buffer, controller);
        result = qxsrahci_kernel_big_passthru(controller.device, request, call.passthru());
        if (result == PASSTHRU_TAKEN_OVER)
            return result; // what it held is gone
        trace(function, "Called do_ioctl");
        // The pass-through returns 0 whenever it ran. A message that the firmware refused (a function it does not
        // pass on, a frame too large) never reached the adapter, so no reply tells of it: only the command status does.
        if (result == 0 && request.command.error.CommandStatus != CISS_SUCCESS)
            result = -ERR_INVAL;
    }
    const int copied = copy_answer(command, buffer.data(), static_cast<u32>(size), data_at, data_size,
                                   !sends || command.header.ioc_number == ADAPTER_IOC_NONE);
    return copied != 0 ? copied : result;
}

struct diag_operation {
    u32 code;
    u32 expected_body; // 0: the caller's size
};

diag_operation diag_operation_of(u32 command)
{
    switch (command) {
    case ADAPTER_IOCTL_DIAG_REGISTER:
        return {FW_DIAG_REGISTER, DIAG_REGISTER_BODY};
    case ADAPTER_IOCTL_DIAG_RELEASE:
        return {FW_DIAG_RELEASE, DIAG_RELEASE_BODY};
    case ADAPTER_IOCTL_DIAG_UNREGISTER:
        return {FW_DIAG_UNREGISTER, DIAG_UNREGISTER_BODY};
    case ADAPTER_IOCTL_DIAG_QUERY:
        return {FW_DIAG_QUERY, DIAG_QUERY_BODY};
    case ADAPTER_IOCTL_DIAG_READ:
        return {FW_DIAG_READ, 0};
    default:
        printk("<3>Invalid debug IOCTL command (%x)\n", command);
        return {0, 0};
    }
}

u32 diag_reply_size(u32 command, u32 body, bool to_adapter)
{
    if (!to_adapter)
        return body;
    if (command == ADAPTER_IOCTL_DIAG_QUERY)
        return min(DIAG_QUERY_BODY, body);
    return command == ADAPTER_IOCTL_DIAG_READ ? body : 0;
}

int qxtav_diag_ioctl(tool_call& call, user_address argument, u32 expected_body, u32 command)
{
    static constexpr char function[] = "qxtav_diag_ioctl";
    adapter_ioctl_header header{};
    if (copy_from_user(&header, argument, sizeof(header)) != 0)
        return -ERR_FAULT;
    if (header.max_data_size < sizeof(header) || u64{header.max_data_size} + DIAG_HEAD_SIZE > LARGEST_BUFFER)
        return -ERR_INVAL;
    const u32 body = header.max_data_size - sizeof(header);
    if (command != ADAPTER_IOCTL_DIAG_READ && body != expected_body) {
        printk("%s: cmd = 0x%x, message_size = %d,request_header_size = %d\n", function, command, body,
               static_cast<int>(sizeof(header)));
        printk("%s: MPT2DIAGREAD = 0x%lx header.max_data_size = %d MPT2_IOCTL_HEADER_SIZE = %d\n", function,
               static_cast<unsigned long>(ADAPTER_IOCTL_DIAG_READ), header.max_data_size.get(),
               static_cast<int>(sizeof(header)));
        failure_line(__LINE__, function);
        printk("<7>%s: invalid message size (%#x bytes)\n", function, body);
    }

    kernel_block buffer(body + DIAG_HEAD_SIZE);
    if (buffer.data() == nullptr)
        return -ERR_NOMEM;
    auto& head = view_as<fw_diag_request_header>(buffer.data());
    head.operation = diag_operation_of(command).code;
    if (copy_from_user(buffer.data() + DIAG_HEAD_SIZE, argument + sizeof(header), body) != 0)
        return -ERR_FAULT;
    debug_dump_memory_dwords("qxtav_diag_ioctl request", buffer.data(), body + DIAG_HEAD_SIZE);

    kernel_block record(sizeof(big_passthru_request));
    if (record.data() == nullptr)
        return -ERR_NOMEM;
    controller_device controller(first_missing_controller_diag);
    if (controller.device == nullptr)
        return 0;

    const bool to_adapter = header.ioc_number != ADAPTER_IOC_NONE;
    int result = 0;
    if (to_adapter) {
        auto& request = view_as<big_passthru_request>(record.data());
        request = passthru_record(false, PASSTHRU_KIND_DIAGNOSTIC, buffer.data(), body + DIAG_HEAD_SIZE,
                                  DIAG_OPERATION_TIMEOUT);
        printk("%s: Calling do_ioctl\n", function);
        call.hold(record, buffer, controller);
        result = qxsrahci_kernel_big_passthru(controller.device, request, call.passthru());
        if (result == PASSTHRU_TAKEN_OVER)
            return result; // what it held is gone
        printk("%s: Called do_ioctl\n", function);
        // The pass-through returns 0 whenever it ran; the firmware's verdict is its command status. A refusal's
        // reason is in the buffer's first dword, which no reply copies out.
        if (result != 0 || request.command.error.CommandStatus != CISS_SUCCESS)
            result = -static_cast<int>(head.operation.get());
    }
    const u32 reply = diag_reply_size(command, body, to_adapter);
    if (reply != 0) {
        if (copy_to_user(argument + sizeof(header), buffer.data() + DIAG_HEAD_SIZE, reply) != 0) {
            failure_line(__LINE__, function);
            return -ERR_NODATA;
        }
        debug_dump_memory_dwords("qxtav_diag_ioctl reply", buffer.data() + DIAG_HEAD_SIZE, reply);
    }
    return result;
}

int unknown_ioctl(u32 command, user_address argument)
{
    static constexpr char function[] = "qxtav_fw_flash_do_ioctl";
    printk("<3>%s: unknown ioctl %0#10x\n", function, command);
    adapter_ioctl_header header{};
    if (copy_from_user(&header, argument, sizeof(header)) != 0)
        return -ERR_FAULT;
    printk("%s:\n    ioc_number=%0#6x\n    port_number=%0#6x\n    max_data_size=%0#6x\n", function,
           header.ioc_number.get(), header.port_number.get(), header.max_data_size.get());
    const u32 size = min<u32>(header.max_data_size, DUMP_LIMIT);
    kernel_block copy(size);
    if (copy.data() == nullptr || copy_from_user(copy.data(), argument, size) != 0)
        return -ERR_FAULT;
    debug_dump_memory_dwords("qxtav_fw_flash_do_ioctl ioctl", copy.data(), size);
    return -ERR_NOTTY;
}

bool reaches_the_adapter(u32 command)
{
    switch (command) {
    case ADAPTER_IOCTL_COMMAND:
    case ADAPTER_IOCTL_COMMAND_HEADER_ONLY:
    case ADAPTER_IOCTL_DIAG_REGISTER:
    case ADAPTER_IOCTL_DIAG_RELEASE:
    case ADAPTER_IOCTL_DIAG_UNREGISTER:
    case ADAPTER_IOCTL_DIAG_QUERY:
    case ADAPTER_IOCTL_DIAG_READ:
        return true;
    default:
        return false;
    }
}

int qxtav_fw_flash_do_ioctl(device_file* /*file*/, u32 command, user_address argument)
{
    tool_call call;
    if (argument == 0)
        return -ERR_FAULT;
    if (reaches_the_adapter(command) && firmware_locked_up())
        return -ERR_IO; // it would go through the firmware, and nothing would ever answer it
    switch (command) {
    case ADAPTER_IOCTL_INFO:
        return controller_info(argument);
    case ADAPTER_IOCTL_COMMAND:
    case ADAPTER_IOCTL_COMMAND_HEADER_ONLY:
        return qxtav_do_mpt_command(call, argument);
    case ADAPTER_IOCTL_DIAG_REGISTER:
        return qxtav_diag_ioctl(call, argument, DIAG_REGISTER_BODY, command);
    case ADAPTER_IOCTL_DIAG_RELEASE:
        return qxtav_diag_ioctl(call, argument, DIAG_RELEASE_BODY, command);
    case ADAPTER_IOCTL_DIAG_UNREGISTER:
        return qxtav_diag_ioctl(call, argument, DIAG_UNREGISTER_BODY, command);
    case ADAPTER_IOCTL_DIAG_QUERY:
        return qxtav_diag_ioctl(call, argument, DIAG_QUERY_BODY, command);
    case ADAPTER_IOCTL_DIAG_READ:
        return qxtav_diag_ioctl(call, argument, 0, command);
    default:
        return unknown_ioctl(command, argument);
    }
}

int qxtav_fw_flash_ioctl(device_file* file, u32 command, user_address argument)
{
    return qxtav_fw_flash_do_ioctl(file, command, argument);
}

// The 32-bit record is widened into one of the native form, which runs as the native command. The caller gets back
// the part that both forms share: the header and the time-out.
int mpt_command_32(device_file* file, user_address argument)
{
    static constexpr char function[] = "qxtav_fw_flash_ioctl32";
    adapter_command_32 narrow{};
    if (copy_from_user(&narrow, argument, offsetof(adapter_command_32, frame)) != 0) {
        failure_line(__LINE__, function);
        return -ERR_FAULT;
    }
    const u64 frame = u64{narrow.frame_dwords} * 4;
    if (frame > LARGEST_BUFFER)
        return -ERR_INVAL;
    kernel_block wide(frame + sizeof(adapter_command) + 20);
    if (wide.data() == nullptr) {
        failure_line(__LINE__, function);
        return -ERR_NOMEM;
    }
    auto& command = view_as<adapter_command>(wide.data());
    command.header = narrow.header;
    command.timeout = narrow.timeout;
    command.reply_buffer = narrow.reply_buffer.get();
    command.data_in_buffer = narrow.data_in_buffer.get();
    command.data_out_buffer = narrow.data_out_buffer.get();
    command.sense_buffer = narrow.sense_buffer.get();
    command.reply_size = narrow.reply_size;
    command.data_in_size = narrow.data_in_size;
    command.data_out_size = narrow.data_out_size;
    command.sense_size = narrow.sense_size;
    command.frame_dwords = narrow.frame_dwords;
    if (copy_from_user(command.frame, argument + offsetof(adapter_command_32, frame), frame) != 0) {
        failure_line(__LINE__, function);
        return -ERR_FAULT;
    }

    // The native path reads the widened record from the kernel's memory through a copy of the caller's kind, so it
    // is lent as the caller's.
    const user_address lent = compat_alloc_user_space(frame + sizeof(adapter_command));
    if (copy_to_user(lent, wide.data(), frame + sizeof(adapter_command)) != 0) {
        failure_line(__LINE__, function);
        return -ERR_FAULT;
    }
    if (const int result = qxtav_fw_flash_do_ioctl(file, ADAPTER_IOCTL_COMMAND, lent))
        return result;
    constexpr size_t SHARED = offsetof(adapter_command_32, reply_buffer);
    if (copy_in_user(argument, lent, SHARED) != 0) {
        failure_line(__LINE__, function);
        return -ERR_FAULT;
    }
    return 0;
}

int qxtav_fw_flash_ioctl32(device_file* file, u32 command, user_address argument)
{
    if (command == ADAPTER_IOCTL_COMMAND_32)
        return mpt_command_32(file, argument);
    return qxtav_fw_flash_do_ioctl(file, command, argument);
}

int qxtav_fw_flash_open(device_file* /*file*/)
{
    return 0;
}

int qxtav_fw_flash_release(device_file* /*file*/)
{
    return 0;
}

} // namespace

bool adapter_tool_ioctls_running()
{
    return tool_call::any();
}

scsi_device* end_adapter_tool_ioctl(const passthru_call* passthru)
{
    return tool_call::end(passthru);
}

const file_operations qxtav_fw_flash_fops = {
    .ioctl = qxtav_fw_flash_ioctl,
    .compat_ioctl = qxtav_fw_flash_ioctl32,
    .open = qxtav_fw_flash_open,
    .release = qxtav_fw_flash_release,
};
