// Proc files and sysfs attributes. No text runs past the room that its reader gave.
#include "qx_tav/status_files.h"

#include "build_settings.h"
#include "cli/console.h"
#include "os/kernel_log.h"
#include "os/section.h"
#include "platform/files.h"
#include "platform/string.h"
#include "qx_tav/controller.h"
#include "qx_tav/debug.h"
#include "qx_tav/device_table.h"
#include "util/bits.h"

namespace {

// Formats the state of the controller and its device table as text for proc and sysfs readers, and
// takes short commands written to the proc file. Output goes through bounded_text, which cuts at
// the end of the buffer and keeps count of the length. Functions that walk the device table do so
// under the controller lock, while the sysfs attributes of a device work on a copy of its entry.
// qxtav_procinit creates the directory and the file, and qxtav_cleanup_procfs removes both.
constexpr char PROC_FILE[] = "qxtav0";
constexpr u32 PROC_FILE_MODE = 0644;
constexpr u32 LINE_SIZE = 256;
// With a reader's buffer of 600 bytes the text gets 520, of which the last holds the terminator.
constexpr int HOST_ENTRY_RESERVE = 80; // bytes of the reader's buffer that stay unused
constexpr char TRUNCATED[] = "Output truncated to avoid buffer overflow.\n";
constexpr const char* RAID_LABELS[] = {"0", "4", "1(1+0)", "5", "5+1", "ADG", "1(ADM)", "UNKNOWN"};

// Null while the directory does not exist; qxtav_procinit uses that to create it once.
proc_dir_entry* proc_qxtav;

// Text that is cut off at the end of its buffer, terminator included.
struct bounded_text {
    char* buffer;
    int size;
    int length = 0;

    // Appends and answers the total length so far, not that of the new piece, so a show function
    // can return the result of its last call directly.
    PRINTF_LIKE(2, 3) int add(const char* format, ...)
    {
        // Also covers a size of zero or less, which a very small reader's buffer produces; nothing
        // is written then.
        if (length >= size)
            return length;
        va_list arguments;
        va_start(arguments, format);
        // vmk_Vsnprintf answers the length that the full text would have had. With size 4096 and
        // 4090 bytes used, a piece of 20 gives 4110, which is cut to 4095, the place of the
        // terminator. Later calls then have room for the terminator alone and change nothing.
        length = min(length + vmk_Vsnprintf(buffer + length, size - length, format, arguments), size - 1);
        va_end(arguments);
        return length;
    }
};

bounded_text page_at(char* buffer)
{
    return {buffer, PAGE_SIZE};
}

const char* raid_label(const device_entry& entry)
{
    // The level comes from the device's answer and may be any byte, so larger values are brought
    // down to the unknown level before they index the table. Level 3 gives 5, and level 5 gives
    // ADG.
    return RAID_LABELS[min(entry.raid_level, RAID_LEVEL_UNKNOWN)];
}

bool is_listed(const device_entry& entry)
{
    return entry.devtype == TYPE_DISK || entry.devtype == TYPE_ENCLOSURE;
}

// ---- The driver's proc file ----

void add_summary(bounded_text& text, const ctlr_info& h)
{
    u32 logical_drives = 0;
    for (const device_entry& entry : devices_of(h))
        logical_drives += entry.devtype == TYPE_DISK;
    const char* revision = h.firmware_revision;
    // The revision is printed as four separate characters, so it needs no terminator.
    text.add("%s: QX Ardent Corvane %s Controller\nBoard ID: 0x%08lx\nFirmware Version: %c%c%c%c\nIRQ: %d\nVMkernel "
             "device name: %s\nDriver Version: %s\nDriver Build: %s\nLogical drives: %d\nCurrent # commands on "
             "controller: %d\nMax # commands on controller since init: %d\n",
             h.devname, h.product_name, static_cast<unsigned long>(h.board_id), revision[0], revision[1], revision[2],
             revision[3], h.intr[0], vmklnx_get_vmhba_name(h.scsi_host), BUILD_DRIVER_TITLE, "0", logical_drives,
             atomic_read(&h.commands_outstanding), atomic_read(&h.max_outstanding));
}

// The room is the count that the reader asked for, which may be less than the page behind the
// text. The caller must hold the controller lock, as this walks the device table.
void add_devices(bounded_text& text, const ctlr_info& h, int room)
{
    for (const device_entry& entry : devices_of(h)) {
        if (!is_listed(entry))
            continue;
        const auto [bus, target, lun] = entry.location;
        char line[LINE_SIZE];
        // The line is formatted apart, so that its length is known before any of it is added. The
        // model is a fixed field, and the precision keeps the print from running past its end.
        const int length =
            vmk_Snprintf(line, sizeof(line), "qxtav%d/C%d:B%d:T%d:L%d\t%s:C0:T%d:L%d\t%s\t%.*s\tRAID %s\n", h.ctlr,
                         h.scsi_host->host_no, bus, target, lun, vmklnx_get_vmhba_name(h.scsi_host), target, lun,
                         device_type_name(entry.devtype), int{sizeof(entry.model)}, entry.model, raid_label(entry));
        // Room for the truncation notice is kept free at all times. It takes 44 bytes with its
        // terminator, so with a count of 4096 the lines may fill up to 4052, and the notice still
        // fits after the last of them.
        if (text.length + length > room - int{sizeof(TRUNCATED)}) {
            text.add("%s", TRUNCATED);
            return;
        }
        text.add("%s", line);
    }
}

// Answers what it was.
bool set_busy(ctlr_info& h, bool busy)
{
    // Test and set in one guarded step, so that of two readers only one is told that the file was
    // free.
    section_guard guard;
    const bool was_busy = h.busy;
    h.busy = busy;
    return was_busy;
}

int qxtav_proc_get_info(char* page, char** start, u32 offset, int count, bool* eof, void* data)
{
    auto& h = *static_cast<ctlr_info*>(data);
    // An old value of true belongs to another reader, so this path must not clear the flag.
    if (set_busy(h, true))
        return -ERR_BUSY;
    bounded_text text = page_at(page);
    {
        spin_guard guard(h.lock);
        add_summary(text, h);
        add_devices(text, h, count);
    }
    set_busy(h, false);

    // The text is built in full at each call and the part before the offset skipped. With 900
    // bytes of text, offset 600 leaves 300; an offset at or past the end leaves 0, which ends the
    // reading.
    const auto skipped = static_cast<int>(min<u32>(offset, text.length));
    *eof = true;
    *start = page + skipped;
    return min(count, text.length - skipped);
}

// Any beginning of the phrase will do.
bool says(const char* line, size_t length, const char* phrase)
{
    // Compares up to the shorter of the two, so d is enough for the second phrase, and text after
    // a complete phrase, such as a newline, is ignored.
    return vmk_Memcmp(line, phrase, min(length, vmk_Strlen(phrase))) == 0;
}

int qxtav_proc_write(user_address text, size_t count, void*)
{
    char line[LINE_SIZE];
    // At most 256 bytes are copied and no terminator is added, which is why the count goes along
    // with the line from here on.
    if (copy_from_user(line, text, min(count, sizeof(line))) != 0)
        return -ERR_FAULT;
    // The two phrases are tried first. Other text goes to the command line interface, unless it
    // fills the buffer or exceeds it, in which case it may have been cut and is refused.
    if (says(line, count, "enable serial output buffer")) {
        printk("qxtav: Turning on ctlr logging\n");
        raidstack_sob_logging = true;
    } else if (says(line, count, "disable serial output buffer")) {
        printk("qxtav: Turning off ctlr logging\n");
        raidstack_sob_logging = false;
    } else if (count >= sizeof(line) || host_cli_pass_through(line, count) != 0) {
        return -ERR_FAULT;
    }
    // Answering the full count tells the writer that everything was taken, so that it does not
    // send a remainder.
    return static_cast<int>(count);
}

void remove_entry(const char* path)
{
    QxDebugPrint(0, "%s: removing proc entry [%s]\n", "qxtav_cleanup_procfs", path);
    remove_proc_entry(path);
    QxDebugPrint(0, "%s: removed proc entry\n", "qxtav_cleanup_procfs");
}

// ---- Sysfs ----

int host_show_firmware_revision(Scsi_Host* host, char* buffer)
{
    const controller_inquiry* data = controller_of(*host)->inquiry_data;
    // Without inquiry data the attribute reads as empty.
    if (!data)
        return 0;
    const char* version = data->version;
    return page_at(buffer).add("%c%c%c%c%c\n", version[0], version[1], version[2], version[3], version[4]);
}

int host_show_commands_outstanding(Scsi_Host* host, char* buffer)
{
    return page_at(buffer).add("%d\n", atomic_read(&controller_of(*host)->commands_outstanding));
}

int host_show_transport_mode(Scsi_Host*, char* buffer)
{
    return page_at(buffer).add("performant\n");
}

int host_show_resettable(Scsi_Host*, char* buffer)
{
    return page_at(buffer).add("0\n");
}

int raid_level_show(scsi_device* device, char* buffer)
{
    // The optional holds a copy of the entry, so it stays valid even if a scan changes the table
    // meanwhile. It is empty for a device that is not in the table.
    const std::optional<device_entry> entry = entry_of(*device);
    if (!entry)
        return -ERR_NODEV;
    // Only volumes have a RAID level; for others the scan stored the unknown level.
    if (!is_volume(entry->scsi3addr))
        return page_at(buffer).add("N/A\n");
    return page_at(buffer).add("RAID %s\n", raid_label(*entry));
}

int lunid_show(scsi_device* device, char* buffer)
{
    const std::optional<device_entry> entry = entry_of(*device);
    if (!entry)
        return -ERR_NODEV;
    // The address is shown byte by byte in the order in which it lies in memory, so the text does
    // not depend on the byte order of the processor.
    const auto* a = reinterpret_cast<const u8*>(&entry->scsi3addr);
    return page_at(buffer).add("0x%02x%02x%02x%02x%02x%02x%02x%02x\n", a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
}

int unique_id_show(scsi_device* device, char* buffer)
{
    const std::optional<device_entry> entry = entry_of(*device);
    if (!entry)
        return -ERR_NODEV;
    bounded_text text = page_at(buffer);
    // Two digits for each byte. A device that gave no identification page has blanks from the scan
    // here, which show as a row of 20.
    for (u8 byte : entry->device_id)
        text.add("%02X", byte);
    return text.add("\n");
}

} // namespace

constexpr sysfs_attribute<Scsi_Host> qxtav_shost_attrs[] = {
    {"firmware_revision", host_show_firmware_revision},
    {"commands_outstanding", host_show_commands_outstanding},
    {"transport_mode", host_show_transport_mode},
    {"resettable", host_show_resettable},
    {},
};

constexpr sysfs_attribute<scsi_device> qxtav_sdev_attrs[] = {
    {"raid_level", raid_level_show},
    {"lunid", lunid_show},
    {"unique_id", unique_id_show},
    {},
};

void qxtav_procinit(ctlr_info& h)
{
    // The directory outlives a single call and is made only if it is not there yet. If it cannot
    // be made, the driver goes on without a proc file.
    if (!proc_qxtav)
        proc_qxtav = proc_mkdir(DRIVER_NAME);
    if (!proc_qxtav)
        return;
    if (proc_dir_entry* file = create_proc_entry(PROC_FILE, PROC_FILE_MODE, proc_qxtav))
        *file = {.data = &h, .read_proc = qxtav_proc_get_info, .write_proc = qxtav_proc_write};
}

void qxtav_cleanup_procfs()
{
    // Each sizeof counts a terminator; one of the two pays for the slash and the other for the end
    // of the path.
    char path[sizeof(DRIVER_NAME) + sizeof(PROC_FILE)];
    vmk_Snprintf(path, sizeof(path), "%s/%s", DRIVER_NAME, PROC_FILE);
    // The file goes before the directory that holds it, and the pointer is cleared last so that
    // qxtav_procinit can create the directory again.
    remove_entry(path);
    remove_entry(DRIVER_NAME);
    proc_qxtav = nullptr;
}

int qxtav_proc_info(Scsi_Host* host, char* buffer, char** start, u32 offset, int length, bool is_write)
{
    ctlr_info* h = controller_of(*host);
    if (!h)
        return -ERR_INVAL;
    // Writes are accepted and ignored.
    if (is_write)
        return 0;

    bounded_text text{buffer, length - HOST_ENTRY_RESERVE};
    text.add("%s (v %s - %dOEM)\n", BUILD_DRIVER_TITLE, BUILD_DRIVER_VERSION, BUILD_DRIVER_NUMBER);
    text.add("qxtav%d: SCSI host: %d nr_cmds: %d\n", h->ctlr, host->host_no, h->nr_cmds);
    // Held to the end of the function, since the loop reads the device table in place.
    spin_guard guard(h->lock);
    for (const device_entry& entry : devices_of(*h)) {
        const auto [bus, target, lun] = entry.location;
        const auto* a = reinterpret_cast<const u8*>(&entry.scsi3addr);
        if (is_listed(entry))
            text.add("c%db%dt%dl%d %02d 0x%02x%02x%02x%02x%02x%02x%02x%02x\n", host->host_no, bus, target, lun,
                     entry.devtype, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    }
    // An offset beyond the text is brought back to its end, so start stays within the buffer and
    // the answer is 0, never negative.
    const auto skipped = static_cast<int>(min<u32>(offset, text.length));
    *start = buffer + skipped;
    return text.length - skipped;
}
