/*
 * Models a cache adapter's registers, memory and power cycles. A `CacheModule` keeps what lasts
 * between boots, while a `CacheAdapter` stands for one powered period: its constructor calls
 * `power_up` and its destructor `power_lost`, so the module must outlive it. Register accesses are
 * split by window among the I2C, DMA and flash engines and the `registers_` map, whose side
 * effects `write_top` carries out. Slow actions arm an `Event` whose callback updates the state
 * later. The engines call back into the adapter, and interrupts pass through `raise` and `signal`,
 * which pick messages or the line.
 */
#include "sim/devices/cache_adapter.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sim {
namespace {

constexpr u32 CLASS_MEMORY_CONTROLLER = 0x058000;
constexpr u32 SCRATCH_REVISION = 0x00000041; // tuned by the option ROM, which also set up the memory controller
constexpr Duration ECC_INITIALISATION_TIME = 20ms;
constexpr Duration CONTROLLER_SETUP_TIME = 1ms;
// The bits of PCIE_DEVICE_STATUS that a written 1 clears; the rest of that register takes the
// value written.
constexpr u32 DEVICE_STATUS_BITS = 0x000F0000;
// The flash controller's error and mask registers are the ASIC's, in its window.
bool is_flash_controller_register(u32 offset)
{
    constexpr u32 ERROR_REGISTERS[] = {0x0C8, 0x0DC, 0x200, 0x208, 0x220, 0x228, 0x238};
    // True for whatever is not listed. The callers have already matched the window, so the
    // remainder alone is compared.
    return std::ranges::find(ERROR_REGISTERS, offset % TARROCK_WINDOW_SIZE) == std::end(ERROR_REGISTERS);
}
// The engine's own registers open its window; its error and mask registers further in are the ASIC's.
bool is_dma_engine_register(u32 offset)
{
    constexpr u32 ENGINE_REGISTERS_END = 0x40;
    return offset % TARROCK_WINDOW_SIZE < ENGINE_REGISTERS_END;
}

// Registers whose bits a 1 written clears.
constexpr u32 STATUS_REGISTERS[] = {TOP_UNCORRECTABLE_STATUS,
                                    TOP_CORRECTABLE_STATUS,
                                    PC_UNCORRECTABLE_STATUS,
                                    PC_CORRECTABLE_STATUS,
                                    PC_HWA_STATUS_LOWER,
                                    PC_HWA_STATUS_UPPER,
                                    MC_UNCORRECTABLE_STATUS,
                                    MC_CORRECTABLE_STATUS,
                                    MC_HWA_STATUS_LOWER,
                                    MC_HWA_STATUS_UPPER,
                                    DMA_UNCORRECTABLE_STATUS,
                                    DMA_CORRECTABLE_STATUS,
                                    DMA_HWA_STATUS,
                                    FLASH_UNCORRECTABLE_STATUS,
                                    FLASH_CORRECTABLE_STATUS,
                                    FLASH_LATCHED_UNCORRECTABLE,
                                    FLASH_LATCHED_CORRECTABLE,
                                    PCIE_UNCORRECTABLE_STATUS,
                                    PCIE_CORRECTABLE_STATUS};

// What the registers hold after a reset.
const std::map<u32, u32> RESET_VALUES = {
    {TOP_SCRATCH_REVISION, SCRATCH_REVISION}, {TOP_UNCORRECTABLE_MASK, 0x0000000F}, {TOP_CORRECTABLE_MASK, 0x0000000F},
    {PC_UNCORRECTABLE_MASK, 0x0003FFFF},      {PC_CORRECTABLE_MASK, 0x0000FFFF},    {PC_HWA_MASK, 0x000FFFFF},
    {MC_UNCORRECTABLE_MASK, 0x000000FF},      {MC_CORRECTABLE_MASK, 0x0000001F},    {MC_HWA_MASK_LOWER, 0xFFFFFFFF},
    {MC_HWA_MASK_UPPER, 0x00000003},          {DMA_UNCORRECTABLE_MASK, 0x000007FF}, {DMA_CORRECTABLE_MASK, 0x0000000F},
    {PCIE_DEVICE_STATUS, 0x00102C10},         {GPIO_BUS_CONTROL, GPIO_BUS_0},
};

// The syndromes of one flipped data bit, bit 0, and of two, bits 0 and 1 (the code is linear: theirs XORed).
constexpr u32 SYNDROME_DATA_BIT_0 = 0x7F;
// Comes to 0x1B, with 0x64 as the syndrome of bit 1 alone.
constexpr u32 SYNDROME_DATA_BITS_0_AND_1 = 0x7F ^ 0x64;
// Flips the two lowest bits of the first byte read: 0x50 arrives as 0x53.
constexpr u8 DATA_BITS_0_AND_1 = 0x03;

// Where an error is latched: the status register and its bit, the first of the registers that take
// address, syndrome and data, and the host interrupt source. A `triple` of 0 means that the error
// has no such registers.
struct EccPlace {
    u32 status;
    u32 bit;
    u32 triple;
    u32 source;
};

EccPlace place_of(CacheAdapter::EccError kind)
{
    using enum CacheAdapter::EccError;
    switch (kind) {
    case ReadCorrectable:
        return {MC_CORRECTABLE_STATUS, MC_READ_CORRECTABLE_ERROR, MC_READ_CORRECTABLE, HOST_INTERRUPT_MC_CORRECTABLE};
    case WriteCorrectable:
        return {MC_CORRECTABLE_STATUS, MC_WRITE_CORRECTABLE_ERROR, MC_WRITE_CORRECTABLE, HOST_INTERRUPT_MC_CORRECTABLE};
    case WritePartialCorrectable:
        return {MC_CORRECTABLE_STATUS, MC_WRITE_PARTIAL_CORRECTABLE_ERROR, MC_WRITE_PARTIAL_CORRECTABLE,
                HOST_INTERRUPT_MC_CORRECTABLE};
    case ReadUncorrectable:
        return {MC_UNCORRECTABLE_STATUS, MC_READ_UNCORRECTABLE_ERROR, MC_READ_UNCORRECTABLE,
                HOST_INTERRUPT_MC_UNCORRECTABLE};
    case WriteUncorrectable:
        return {MC_UNCORRECTABLE_STATUS, MC_WRITE_UNCORRECTABLE_ERROR, MC_WRITE_UNCORRECTABLE,
                HOST_INTERRUPT_MC_UNCORRECTABLE};
    case WritePartialUncorrectable:
        return {MC_UNCORRECTABLE_STATUS, MC_WRITE_PARTIAL_UNCORRECTABLE_ERROR, MC_WRITE_PARTIAL_UNCORRECTABLE,
                HOST_INTERRUPT_MC_UNCORRECTABLE};
    // Leaves the switch for the return below, whose `triple` of 0 sends `inject_ecc_error` to the
    // hardware assert registers instead.
    case HardwareAssert:
        break;
    }
    return {MC_UNCORRECTABLE_STATUS, MC_HARDWARE_ASSERT, 0, HOST_INTERRUPT_MC_UNCORRECTABLE};
}

} // namespace

// ---- The cache module ----

CacheModule::CacheModule(u64 seed, const Clock& clock) : seed_(seed), clock_(clock)
{
    // Two factory bad blocks, one of them where the backup's status blocks lie.
    flash.bad_blocks[0] = {10};
    flash.bad_blocks[1] = {4017};
    // A 512 MiB module: 1 Gbit dies, 8 bits wide, one rank, a 32-bit bus, and flash behind it.
    spd[SPD_DENSITY] = 2;
    spd[SPD_ORGANISATION] = 1;
    spd[SPD_BUS_WIDTH] = 2;
    spd[SPD_SIGNATURE] = SPD_SIGNATURE_FLASH_BACKED;
}

// Worked out from the clock when asked, so no timer runs. `charge_` is the level at
// `charge_since_`, and time counts while powered: from empty, 30 s after power-up gives 30 s, and
// 200 s gives the full 120 s.
Duration CacheModule::charge() const
{
    if (!attached_)
        return {};
    const Duration gained = powered_ ? clock_.now() - charge_since_ : Duration{};
    return std::min(charge_ + gained, CHARGE_TIME);
}

CacheModule::Capacitor CacheModule::capacitor() const
{
    if (!attached_)
        return Capacitor::Pulled;
    return charge() >= CHARGE_TIME ? Capacitor::Charged : Capacitor::Charging;
}

void CacheModule::set_capacitor(Capacitor state)
{
    // Sets a new starting level and restarts the count from now: Charged is full at once, while
    // Charging begins at zero even if the capacitor was nearly full.
    attached_ = state != Capacitor::Pulled;
    charge_ = state == Capacitor::Charged ? CHARGE_TIME : Duration{};
    charge_since_ = clock_.now();
}

CacheMemory& CacheModule::power_up()
{
    pic.power_up();
    // `restored()` is derived from this value, so it must be zero unless an image is copied back
    // below.
    restore_time_ = 0;
    // There is no memory on the first boot or after a backup, which moved it into the image.
    // Memory that is present but not held through a brown-out loses its contents.
    if (!memory_)
        memory_ = std::make_unique<CacheMemory>(CACHE_MEMORY_SIZE, seed_);
    else if (!held_)
        memory_->scramble();
    held_ = false;
    // An erase that the loss of power cut short starts again; one that ended is no news.
    erase_restarted_ = erasing_;
    // Starts the full erase time again for an interrupted erase; without one, the value is not
    // looked at.
    erase_since_ = clock_.now();
    // The image is copied, not moved, so it can be restored at each later boot until
    // `write_status_1` drops it. It comes after the fresh memory is made, which it overwrites.
    if (image_) {
        memory_->copy_from(*image_);
        restore_time_ = RESTORE_TIME;
    }
    powered_ = true;
    charge_since_ = clock_.now();
    return *memory_;
}

void CacheModule::power_lost(bool backup_enabled, bool brown_out)
{
    // Must be read before the lines below clear the charge, after which the capacitor could no
    // longer look full.
    const bool charged = capacitor() == Capacitor::Charged;
    // An erase that has run its time is forgotten here, so that what `power_up` still finds in
    // `erasing_` is one cut short.
    if (erasing_ && erase_over())
        erasing_ = false;
    powered_ = false;
    charge_ = {};
    if (!backup_enabled)
        return; // an image that was not let go of is restored once more
    // An attempted backup costs the older image even when it fails. `memory_` stays allocated but
    // not held, so the next `power_up` scrambles it.
    if (!charged) {
        image_.reset();
        outcome_ = PIC_STATE_IDLE | PIC_BACKUP_FAILED;
        backup_failures_++;
    } else if (brown_out) {
        // The backup that the dip began is abandoned half-written, and the memory stays where it is.
        image_.reset();
        held_ = true;
        outcome_ = PIC_STATE_IDLE | PIC_BACKUP_FAILED | PIC_BROWN_OUT;
        brown_outs_++;
    } else {
        // Moving the memory leaves `memory_` null, and the next `power_up` makes a new one and
        // fills it from the image. The outcome says restored already now, since it is first read
        // after that boot.
        image_ = std::move(memory_);
        outcome_ = PIC_STATE_IDLE | PIC_RESTORED;
        backups_++;
        erasing_ = false; // the new image takes the flash
    }
}

void CacheModule::write_status_1(u8 value)
{
    constexpr u8 RECORD = PIC_RESTORED | PIC_BACKUP_FAILED | PIC_BROWN_OUT;
    // This bit wins over PIC_BROWN_OUT when both are written: the whole record is cleared. Other
    // values leave the record alone.
    if (value & PIC_RESTORED) {
        // What the flash holds, whole or half-written by a backup that failed, is erased.
        const bool flash_used = image_ != nullptr || (outcome_ & RECORD) != 0;
        outcome_ &= static_cast<u8>(~RECORD);
        image_.reset();
        // A second such write during an erase finds neither image nor record, so it does not
        // restart the erase time.
        if (flash_used) {
            erasing_ = true;
            erase_restarted_ = false;
            erase_since_ = clock_.now();
        }
    } else if (value & PIC_BROWN_OUT) {
        outcome_ |= PIC_BROWN_OUT;
    }
}

u8 CacheModule::erase_control() const
{
    if (!erasing_)
        return 0;
    // `erasing_` stays set after the erase is over, which keeps the completed report up until the
    // power goes. An erase begun at 10 s reads 0 until 12 s, then completed.
    if (erase_over())
        return PIC_ERASE_COMPLETED;
    return erase_restarted_ ? PIC_ERASE_RESTART : 0;
}

// ---- The devices behind the I2C engine ----

class CacheAdapter::Pic final : public RegisterDevice {
public:
    explicit Pic(CacheModule& module) : RegisterDevice(I2C_ADDRESS_PIC), module_(module) {}

    u8 read(u8 reg) override
    {
        using enum CacheModule::Capacitor;
        // Wraps the register number into the range of `other_`. The firmware is asked next and may
        // answer for any register before the cases below.
        reg %= PIC_REGISTER_COUNT;
        if (const auto firmware = module_.pic.read(reg))
            return *firmware;
        switch (reg) {
        case PIC_STATUS_1:
            // The charge bit is worked out at each read and added to the stored outcome, so it
            // disappears by itself once the capacitor is full. It is set for a pulled capacitor
            // too.
            return module_.outcome() | (module_.capacitor() != Charged ? PIC_NOT_CHARGED : 0);
        case PIC_STATUS_2:
            return 0;
        case PIC_STATUS_3:
            switch (module_.capacitor()) {
            case Charged:
                return PIC_CHARGED;
            case Charging:
                return PIC_CHARGING;
            case Pulled:
                return PIC_DISCONNECTED;
            }
            return 0;
        case PIC_TEMPERATURE:
            return module_.capacitor_temperature;
        case PIC_BACKUP_COUNT:
        case PIC_BACKUP_COUNT + 1:
            // A count of 0x0102 reads as 1 in the first register and 2 in the next.
            return byte_of(module_.backups(), reg - PIC_BACKUP_COUNT);
        case PIC_BACKUP_FAILURE_COUNT:
        case PIC_BACKUP_FAILURE_COUNT + 1:
            return byte_of(module_.backup_failures(), reg - PIC_BACKUP_FAILURE_COUNT);
        case PIC_BROWN_OUT_COUNT:
        case PIC_BROWN_OUT_COUNT + 1:
            return byte_of(module_.brown_outs(), reg - PIC_BROWN_OUT_COUNT);
        case PIC_ERASE_CONTROL:
            // Up to and including that version the register is plain storage. `write` tests the
            // same condition, so the two must change together.
            if (module_.pic.version > PIC_ERASE_CONTROL_FROM)
                return module_.erase_control();
            return other_[reg];
        default:
            return other_[reg];
        }
    }

    void write(u8 reg, u8 value) override
    {
        reg %= PIC_REGISTER_COUNT;
        if (module_.pic.write(reg, value))
            return;
        const bool read_only = reg == PIC_STATUS_2 || reg == PIC_STATUS_3 ||
                               (reg == PIC_ERASE_CONTROL && module_.pic.version > PIC_ERASE_CONTROL_FROM);
        // A write to this register is a command to the module and is not stored; reads build the
        // value from the module's state.
        if (reg == PIC_STATUS_1)
            module_.write_status_1(value);
        else if (!read_only)
            other_[reg] = value;
    }

    void stop() override { module_.pic.end_of_write(); }

private:
    // A counter's high byte comes first.
    static u8 byte_of(u16 counter, int which) { return static_cast<u8>(which == 0 ? counter >> 8 : counter); }

    CacheModule& module_;
    // Belongs to this adapter, not to the module, so these registers start at zero with each new
    // adapter.
    std::array<u8, PIC_REGISTER_COUNT> other_{};
};

class CacheAdapter::Sensor final : public RegisterDevice {
public:
    explicit Sensor(CacheModule& module) : RegisterDevice(I2C_ADDRESS_SENSOR), module_(module) {}

    u8 read(u8 reg) override
    {
        switch (reg) {
        case SENSOR_INTERNAL:
            return module_.temperatures[0];
        case SENSOR_EXTERNAL_1:
            return module_.temperatures[1];
        case SENSOR_EXTERNAL_2:
            return module_.temperatures[2];
        case SENSOR_CONFIGURATION:
            return configuration_;
        case SENSOR_MAKER:
            return SENSOR_MAKER_ID;
        case SENSOR_PRODUCT:
            return SENSOR_PRODUCT_ID;
        default:
            return 0;
        }
    }

    void write(u8 reg, u8 value) override
    {
        // The configuration is read at one register number and written at another. Writes to other
        // registers are dropped.
        if (reg == SENSOR_CONFIGURATION_WRITE)
            configuration_ = value;
    }

private:
    CacheModule& module_;
    u8 configuration_ = 0;
};

// ---- The adapter ----

CacheAdapter::CacheAdapter(const pci_device_id& id, CacheModule& module, Clock& clock, DmaEngine::Pace engine_pace)
    : PciFunction({.id = id,
                   .class_code = CLASS_MEMORY_CONTROLLER,
                   .window_sizes = {static_cast<u32>(CACHE_MEMORY_SIZE), 0, TARROCK_REGISTERS_SIZE},
                   .msix_vectors = CACHE_MSIX_VECTORS}),
      module_(module), memory_(module.power_up()), registers_(RESET_VALUES),
      ecc_initialisation_(clock,
                          [this] {
                              // The range is taken from the registers when the time is up, not
                              // when the start was written, so they must stay unchanged until
                              // then.
                              const u64 start =
                                  u64{stored(MC_ECC_INIT_START_ADDRESS + 4)} << 32 | stored(MC_ECC_INIT_START_ADDRESS);
                              const u64 end =
                                  u64{stored(MC_ECC_INIT_END_ADDRESS + 4)} << 32 | stored(MC_ECC_INIT_END_ADDRESS);
                              // The end register names the start of the last block, so that block
                              // is added. An end of CACHE_MEMORY_SIZE minus DMA_BLOCK_ALIGNMENT
                              // reaches exactly the end of the memory, and a larger one is cut
                              // there.
                              const u64 last = std::min<u64>(end + DMA_BLOCK_ALIGNMENT, CACHE_MEMORY_SIZE);
                              if (start < last)
                                  memory_.zero(start, last - start);
                              // Set even for an empty or reversed range, which clears nothing, so
                              // that firmware waiting for the bit goes on.
                              registers_[MC_ECC_INIT_CONTROL] |= MC_ECC_INIT_DONE;
                          }),
      controller_setup_(clock, [this] { controller_state_ = MC_STATE_DONE; }),
      restore_(clock,
               [this] {
                   restoring_ = false;
                   registers_[TARROCK_FLASH * TARROCK_WINDOW_SIZE + IFC_UNCORRECTABLE_ERRORS] |= flash_.restore_ended();
               }),
      dma_({.clock = clock,
            .bus = [this]() -> const Bus& { return dma(); },
            .memory_start = [this] { return memory_start(); },
            .memory_size = CACHE_MEMORY_SIZE,
            .interrupt = [this](u32 sources) { raise(sources); },
            .error =
                [this](u32 bits) {
                    registers_[DMA_UNCORRECTABLE_STATUS] |= bits;
                    raise(HOST_INTERRUPT_DMA_ERROR);
                },
            .memory = memory_,
            .memory_read = [this](bus_address address, std::span<u8> bytes) { read_memory(address, bytes); },
            .memory_reads_plain = [this] { return !injected_; },
            .pace = engine_pace}),
      i2c_({.clock = clock,
            .interrupt = [this] { raise(HOST_INTERRUPT_I2C); },
            .bus = [this] { return selected_bus(); },
            .device = [this](int bus, u8 address) { return device_on(bus, address); }}),
      flash_(clock, module.flash)
{
    // `device_on` finds these by address; an address that none of them has gets a null device.
    devices_.push_back(
        std::make_unique<Eeprom>(clock, I2C_ADDRESS_BOOTSTRAP, module.bootstrap, I2C_LARGE_EEPROM_PAGE, 2));
    devices_.push_back(
        std::make_unique<Eeprom>(clock, I2C_ADDRESS_LOCAL_NVRAM, module.local_nvram, I2C_LARGE_EEPROM_PAGE, 2));
    devices_.push_back(
        std::make_unique<Eeprom>(clock, I2C_ADDRESS_CACHE_NVRAM, module.cache_nvram, I2C_SMALL_EEPROM_PAGE, 1));
    devices_.push_back(
        std::make_unique<Eeprom>(clock, I2C_ADDRESS_SPD, module.spd, I2C_SMALL_EEPROM_PAGE, 1, SPD_WRITABLE_FROM));
    devices_.push_back(std::make_unique<Pic>(module));
    devices_.push_back(std::make_unique<Sensor>(module));
}

CacheAdapter::~CacheAdapter()
{
    // A backup that a brown-out cuts short never writes its report.
    if (backup_enabled() && !brown_out_ && module_.capacitor() == CacheModule::Capacitor::Charged)
        flash_.backup_taken();
    // Comes after the capacitor check above, because it empties the capacitor. It runs in every
    // case, and decides itself whether the memory is saved, held or lost.
    module_.power_lost(backup_enabled(), brown_out_);
}

std::span<u8> CacheAdapter::window_memory(u32 window)
{
    return window == CACHE_MEMORY_RESOURCE ? memory_.bytes() : std::span<u8>{};
}

bool CacheAdapter::backup_enabled() const
{
    // The pin is whatever was last written to GPIO_OUTPUTS. That register has no reset value, so
    // backup is off until software turns it on.
    return stored(GPIO_OUTPUTS) & GPIO_OUTPUT_BACKUP_POWER;
}

bus_address CacheAdapter::memory_start() const
{
    // `header()` is not const, hence the cast; the header is only read. It is read afresh on each
    // call, so a BAR moved by software takes effect at once.
    auto& self = const_cast<CacheAdapter&>(*this);
    const auto& header = self.header();
    // The low four bits of the BAR are flags, and the next BAR holds the upper half: 0xE000000C
    // with 0x1 above it gives 0x1E0000000.
    return (u64{header.bar[CACHE_MEMORY_RESOURCE + 1].get()} << 32) | (header.bar[CACHE_MEMORY_RESOURCE] & ~0xFu);
}

u32 CacheAdapter::stored(u32 offset) const
{
    auto found = registers_.find(offset);
    // A register neither written nor given a reset value reads as 0, and looking it up does not
    // add it to the map.
    return found == registers_.end() ? 0 : found->second;
}

int CacheAdapter::selected_bus() const
{
    // The whole register must equal one of the three values; anything else selects no bus, and
    // `device_on` then finds nothing.
    switch (stored(GPIO_BUS_CONTROL)) {
    case GPIO_BUS_0:
        return 0;
    case GPIO_BUS_1:
        return 1;
    case GPIO_BUS_2:
        return 2;
    default:
        return -1;
    }
}

I2cDevice* CacheAdapter::device_on(int bus, u8 address)
{
    if (bus != 0)
        return nullptr;
    auto found = std::ranges::find(devices_, address, [](const auto& device) { return device->address(); });
    return found == devices_.end() ? nullptr : found->get();
}

void CacheAdapter::raise(u32 sources)
{
    // Latched even while masked, so that the source is still pending when the mask is opened.
    interrupt_status_ |= sources;
    signal(sources);
}

void CacheAdapter::signal(u32 sources)
{
    // Messages go out for the sources passed in that are not masked, while the line is worked out
    // from everything pending. Several sources other than DMA completion share one message on
    // vector 1.
    const u32 open = sources & ~interrupt_mask_;
    if (!uses_messages()) {
        update_line();
        return;
    }
    // Each entry is an edge: the completion vector is never acknowledged.
    if (open & HOST_INTERRUPT_DMA_COMPLETION)
        slot().send_message(0);
    if (open & ~HOST_INTERRUPT_DMA_COMPLETION)
        slot().send_message(1);
}

void CacheAdapter::update_line()
{
    if (!uses_messages())
        slot().set_line((interrupt_status_ & ~interrupt_mask_ & HOST_INTERRUPT_ALL_SOURCES) != 0);
}

void CacheAdapter::inject_ecc_error(EccError kind, u32 address, u32 syndrome, u32 data)
{
    const EccPlace place = place_of(kind);
    // The registers are filled before the interrupt is raised, so a handler finds them complete. A
    // later error of the same kind overwrites the address, syndrome and data.
    registers_[place.status] |= place.bit;
    if (place.triple != 0) {
        registers_[place.triple] = address;
        registers_[place.triple + MC_TRIPLE_SYNDROME] = syndrome;
        registers_[place.triple + MC_TRIPLE_DATA] = data;
    } else {
        registers_[MC_HWA_STATUS_LOWER] |= 1;
        registers_[MC_FIRST_HWA_LOWER] = address;
    }
    raise(place.source);
}

void CacheAdapter::arm_injected_error(u32 control)
{
    switch (control) {
    case ECC_INJECT_CORRECTABLE:
        injected_ = EccError::ReadCorrectable;
        break;
    case ECC_INJECT_UNCORRECTABLE:
        injected_ = EccError::ReadUncorrectable;
        break;
    default:
        injected_.reset(); // the reset, or a kind that is not played
        break;
    }
}

// One error, at the first word read: corrected, the bytes arrive as stored; uncorrectable, two of their bits are wrong.
void CacheAdapter::read_memory(bus_address address, std::span<u8> bytes)
{
    // An empty read does not use up the armed error.
    if (!injected_ || bytes.empty())
        return;
    // Disarms as it takes the error, so one arming spoils one read.
    const EccError kind = *std::exchange(injected_, std::nullopt);
    const u32 offset = static_cast<u32>(address - memory_start());
    const bool corrected = kind == EccError::ReadCorrectable;
    if (!corrected)
        bytes[0] ^= DATA_BITS_0_AND_1;
    u32 word = 0;
    // Taken after the flip, so the data register shows the bytes as delivered: 00 11 22 33 are
    // recorded as 0x33221103 on a little-endian host. A read shorter than a word leaves the
    // missing bytes zero.
    std::memcpy(&word, bytes.data(), std::min(bytes.size(), sizeof(word)));
    inject_ecc_error(kind, offset, corrected ? SYNDROME_DATA_BIT_0 : SYNDROME_DATA_BITS_0_AND_1, word);
}

u32 CacheAdapter::read_register(u32 window, u32 offset)
{
    if (window != CACHE_REGISTER_RESOURCE)
        return 0xFFFFFFFF;
    switch (offset / TARROCK_WINDOW_SIZE) {
    case TARROCK_I2C:
        return i2c_.read(offset % TARROCK_WINDOW_SIZE);
    case TARROCK_DMA:
        if (is_dma_engine_register(offset))
            return dma_.read(offset % TARROCK_WINDOW_SIZE);
        break;
    case TARROCK_FLASH:
        if (is_flash_controller_register(offset))
            return flash_.read(offset % TARROCK_WINDOW_SIZE);
        break;
    default:
        break;
    }
    // Registers whose value is not simply the last one written are answered here; the others come
    // from the map, under their full offset.
    switch (offset) {
    case HOST_INTERRUPT_STATUS:
        return interrupt_status_;
    case HOST_INTERRUPT_MASK:
        return interrupt_mask_;
    case GPIO_INPUTS:
        return 0; // no interrupt from the PIC, no backplane on the engine's buses
    case TOP_FLASH_BACKUP_STATUS:
        return restoring_ ? u32{FLASH_RESTORE_RUNNING} : 0U; // nothing is saved while the power is on
    case MC_CONTROLLER_STATE:
        // The state field shows `controller_state_`, whatever software last wrote into it.
        return (stored(offset) & ~MC_STATE_MASK) | controller_state_ << MC_STATE_SHIFT;
    default:
        return stored(offset);
    }
}

void CacheAdapter::write_register(u32 window, u32 offset, u32 value)
{
    if (window != CACHE_REGISTER_RESOURCE)
        return;
    switch (offset / TARROCK_WINDOW_SIZE) {
    case TARROCK_I2C:
        i2c_.write(offset % TARROCK_WINDOW_SIZE, value);
        return;
    case TARROCK_DMA:
        if (is_dma_engine_register(offset)) {
            dma_.write(offset % TARROCK_WINDOW_SIZE, value);
            return;
        }
        // Keeps the full offset, not the remainder in the window, because the map and the list of
        // status registers use full offsets.
        write_top(offset, value);
        return;
    case TARROCK_FLASH:
        if (is_flash_controller_register(offset)) {
            flash_.write(offset % TARROCK_WINDOW_SIZE, value);
            return;
        }
        write_top(offset, value);
        return;
    default:
        write_top(offset, value);
    }
}

void CacheAdapter::write_top(u32 offset, u32 value)
{
    if (std::ranges::find(STATUS_REGISTERS, offset) != std::end(STATUS_REGISTERS)) {
        // With 0b0110 stored, writing 0b0010 leaves 0b0100; writing 0 changes nothing.
        registers_[offset] = stored(offset) & ~value;
        return;
    }
    switch (offset) {
    case HOST_INTERRUPT_STATUS:
        interrupt_status_ &= ~value;
        // Drops the line once no unmasked source is left pending.
        update_line();
        return;
    case HOST_INTERRUPT_MASK: {
        // The sources that were masked, are no longer, and are pending: mask 0b11, status 0b01 and
        // a new mask of 0b10 give 0b01. It needs the old mask, so it comes before the assignment,
        // while `signal` needs the new one.
        const u32 opened = interrupt_mask_ & ~value & interrupt_status_;
        interrupt_mask_ = value;
        if (uses_messages())
            signal(opened);
        update_line();
        return;
    }
    case PCIE_DEVICE_STATUS:
        // With 0x000A2C10 stored, writing 0x00022C30 gives 0x00082C30: the written 1 clears its
        // status bit, the other status bit stays, and the rest is replaced.
        registers_[offset] = ((stored(offset) & DEVICE_STATUS_BITS) & ~value) | (value & ~DEVICE_STATUS_BITS);
        return;
    case GPIO_OUTPUTS:
        // All the start bits must be set, and a restore already running is not started over. The
        // outputs are stored in either case, as `backup_enabled` reads them from the map.
        if ((value & TOP_OUTPUT_START_RESTORE) == TOP_OUTPUT_START_RESTORE && flash_.backup_enabled() && !restoring_) {
            restoring_ = true;
            restore_.arm_after(module_.flash.restore_time);
        }
        break;
    case TOP_I2C_BLOCK_RESET:
        if (value & TOP_I2C_BLOCK_RESET_VALUE)
            i2c_.reset();
        break;
    case MC_ECC_INIT_CONTROL:
        // Hides the done bit of an earlier run until the event sets it again. The case returns,
        // since the assignment at the end would store the value with that bit as written.
        registers_[offset] = value & ~MC_ECC_INIT_DONE;
        if ((value & 0xFF) == MC_ECC_INIT_START)
            ecc_initialisation_.arm_after(ECC_INITIALISATION_TIME);
        return;
    case MC_ECC_INJECT_CONTROL:
        arm_injected_error(value);
        break;
    case MC_CONTROLLER_STATE:
        if (((value & MC_STATE_MASK) >> MC_STATE_SHIFT) != MC_STATE_DONE && controller_state_ != MC_STATE_DONE) {
            controller_state_ = 0;
            controller_setup_.arm_after(CONTROLLER_SETUP_TIME);
        }
        break;
    default:
        break;
    }
    // Reached by the cases that break, so their value reads back as well. An offset with no
    // meaning here is kept as plain storage.
    registers_[offset] = value;
}

} // namespace sim
