// The self-test poll of failed drives, and the serial output of the enclosure processors.
#include "bkgnd/drive_polls.h"

#include "core/drive_params.h"
#include "core/internal_command.h"
#include "core/send.h"
#include "encl/enclosure.h"
#include "encl/leds.h"
#include "hw/nvram.h"
#include "log/log.h"
#include "log/serial_output.h"
#include "os/clock.h"
#include "os/section.h"
#include "pal/manager.h"
#include "platform/string.h"
#include "resource/memory_pools.h"
#include "resource/physical_request.h"
#include "ris/drive_state.h"
#include "util/bits.h"
#include "wire/endian.h"
#include "wire/scsi_pages.h"

namespace {

// The polls have their turn again in a later pass; waiting for XRRAM here would hold up the whole loop.
bool xrram_free_for(u32 buffers, u32 sectors)
{
    return XRRAM_Largest() >= sectors && XRRAM_Avail() >= buffers * sectors;
}

// ---- Self-test

constexpr u32 SELF_TEST_LOG_LENGTH = 24;
constexpr u8 SELF_TEST_IN_PROGRESS = 0x0F;
constexpr u32 SELF_TEST_PATIENCE = 18'000; // ticks: three minutes

// The page's own length says how much of it came back.
u32 log_page_bytes(const self_test_log_start& page)
{
    return min<u32>(SELF_TEST_LOG_LENGTH, u32{sizeof(page.header)} + page.header.length);
}

bool self_test_still_running(u8 drive, const u8* bytes)
{
    const auto& page = view_as<self_test_log_start>(bytes);
    return log_page_bytes(page) > offsetof(self_test_log_start, code_and_result) &&
           (page.code_and_result & SELF_TEST_RESULT_MASK) == SELF_TEST_IN_PROGRESS &&
           OS_time_get() - dst_start_time[drive] <= SELF_TEST_PATIENCE;
}

void stop_drive(u8 drive, logical_request& logical, physical_request& request)
{
    request.request_type = PHYSICAL_SCSI;
    run_internal_command({.opcode = SCSI_START_STOP_UNIT,
                          .drive = drive,
                          .param = PARAM_IMMEDIATE,
                          .logical = &logical,
                          .physical = &request});
    if ((local_nvram_contents.nvram_flags & NVRAM_FLAGS_DRIVES_EXPOSED) == 0)
        take_out_of_service(drive);
}

// ---- Serial output of the enclosure processors

constexpr u32 SOB_BUFFER_SIZE = 1024;
constexpr u32 SOB_BUFFER_SECTORS = SOB_BUFFER_SIZE / SECTOR_SIZE;
constexpr u8 SOB_BUFFER_IDS = 2;
constexpr u8 READ_BUFFER_DATA_MODE = 2;
constexpr u16 NO_SEP = 30;

bool module_offers_output(const enclosure& box, u8 module)
{
    if ((box.io_module_present_map & bit(module)) == 0)
        return false;
    const enclosure_module& io = box.io_module[module];
    return io.sep_index != NO_SEP && io.sep_index < MAX_DRIVES && drive_params[io.sep_index].non_disk_device_present &&
           io.sob_fetch_errors == 0 && (pal_device(io.sep_index).DevFlags & DEV_FLAG_POLL_STATUS) != 0;
}

u8 read_sob_buffer(u16 sep, u8 id, u8* buffer, logical_request& logical, physical_request& request)
{
    request.request_type = PHYSICAL_SCSI;
    const u8 result = run_internal_command({.opcode = SCSI_READ_BUFFER,
                                            .drive = sep,
                                            .param = READ_BUFFER_DATA_MODE,
                                            .buffer = buffer,
                                            .lba = u64{id} << 24,
                                            .length = SOB_BUFFER_SIZE,
                                            .logical = &logical,
                                            .physical = &request});
    return request.iop_error == IOP_DATA_UNDERRUN ? u8{REQUEST_GOOD} : result;
}

// The text without its carriage returns, framed so that a reader can tell it from the firmware's own lines.
void copy_to_serial_output(u16 sep, u8 id, const u8* text, u8* copy)
{
    u32 length = 0;
    while (length < SOB_BUFFER_SIZE - 1 && text[length] != 0)
        length++;
    u32 kept = 0;
    for (u32 i = 0; i < length; i++) {
        if (text[i] != '\r')
            copy[kept++] = text[i];
    }
    const section_guard guard;
    UART_Print("Start SEP SOB (device=D%03u buffer_id=%u)\n", sep, id);
    sob_put_data(kept, reinterpret_cast<const char*>(copy));
    UART_Print("End SEP SOB\n");
}

void fetch_module_output(enclosure_module& io)
{
    if (!xrram_free_for(2, SOB_BUFFER_SECTORS))
        return;
    xrram_desc* text_desc = nullptr;
    xrram_desc* copy_desc = nullptr;
    u8* text = XRRAM_Alloc(SOB_BUFFER_SECTORS, &text_desc, 1);
    u8* copy = XRRAM_Alloc(SOB_BUFFER_SECTORS, &copy_desc, 1);
    logical_request& logical = alloc_logical_request();
    physical_request& request = alloc_physical_request();

    u8 result = REQUEST_GOOD;
    for (u8 id = 0; id < SOB_BUFFER_IDS; id++) {
        vmk_Memset(text, 0, SOB_BUFFER_SIZE);
        vmk_Memset(copy, 0, SOB_BUFFER_SIZE);
        result = read_sob_buffer(io.sep_index, id, text, logical, request);
        if (request_failed(result))
            break;
        if (text[0] != 0)
            copy_to_serial_output(io.sep_index, id, text, copy);
    }

    free_physical_request(request);
    free_logical_request(logical);
    XRRAM_Free(copy_desc);
    XRRAM_Free(text_desc);
    if (request_failed(result))
        io.sob_fetch_errors++;
}

} // namespace

void poll_drive_self_test(u8 drive)
{
    if (!dst_running[drive] || !xrram_free_for(1, 1))
        return;
    xrram_desc* descriptor = nullptr;
    u8* page = XRRAM_Alloc(1, &descriptor, 1);
    vmk_Memset(page, 0, SECTOR_SIZE);
    logical_request& logical = alloc_logical_request();
    physical_request& request = alloc_physical_request();
    request.request_type = PHYSICAL_SCSI;

    const u8 result = run_internal_command({.opcode = SCSI_LOG_SENSE,
                                            .drive = drive,
                                            .param = LOG_VALUES_CUMULATIVE | LOG_PAGE_SELF_TEST,
                                            .buffer = page,
                                            .length = SELF_TEST_LOG_LENGTH,
                                            .logical = &logical,
                                            .physical = &request});
    if (request_failed(result)) {
        dst_running[drive] = false;
    } else if (!self_test_still_running(drive, page)) {
        dst_running[drive] = false;
        stop_drive(drive, logical, request);
    }
    if (!dst_running[drive])
        update_drive_leds(drive);

    free_physical_request(request);
    free_logical_request(logical);
    XRRAM_Free(descriptor);
}

void fetch_sep_serial_output()
{
    for (u8 index = 0; index < MAX_BOXES; index++) {
        enclosure& box = sas_enclosure[index];
        if (!box.in_use)
            continue;
        for (u8 module = 0; module < IO_MODULES; module++) {
            if (module_offers_output(box, module))
                fetch_module_output(box.io_module[module]);
        }
    }
}
