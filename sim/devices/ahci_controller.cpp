/*
 * Routes a register access to the port whose range holds it, or else handles it as a global
 * register. A port with an enabled cause calls back through port_interrupts, which latches one bit
 * for that port; update_interrupt combines the latched bits with the global enable into a line
 * level or a message. The driver has to clear a port's causes before its latched bit, or the bit
 * returns. An LED message is buffered first and takes effect when the transmission event fires.
 */
#include "sim/devices/ahci_controller.h"

namespace sim {
namespace {

constexpr u32 CLASS_AHCI = 0x010601;
constexpr u32 WINDOW_SIZE = 0x800;
constexpr u32 VERSION_1_3 = 0x00010300;
constexpr u32 LED_BUFFER = 0x580;
constexpr Duration LED_TRANSMISSION_TIME = 5us;
// Slots and ports are stored as one less than their number, so six ports give 5.
constexpr u32 CAPABILITIES = CAP_64_BIT | CAP_NCQ | 3 << CAP_SPEED_SHIFT | (AHCI_SLOTS - 1) << CAP_SLOTS_SHIFT |
                             CAP_ENCLOSURE_MANAGEMENT | (AhciController::PORTS - 1);

} // namespace

AhciController::AhciController(const pci_device_id& id, bool has_msi, const Surroundings& surroundings)
    : DiskAdapter(
          {.id = id, .class_code = CLASS_AHCI, .window_sizes = {0, 0, 0, 0, 0, WINDOW_SIZE}, .has_msi = has_msi}),
      led_transmission_(surroundings.clock, [this] { transmit_led_message(); })
{
    // Built in place, because a port's events capture its address.
    for (auto& place : ports_)
        place.emplace(static_cast<AhciPort::Owner&>(*this), surroundings);
}

u32 AhciController::read_register(u32, u32 offset)
{
    if (const AhciPort* addressed = port_at(offset))
        return addressed->read(offset % AHCI_PORT_SPACING);
    switch (offset) {
    case AHCI_CAP:
        return CAPABILITIES;
    case AHCI_GHC:
        return control_;
    case AHCI_IS:
        return interrupt_status_;
    case AHCI_PI:
        return (1u << PORTS) - 1;
    case AHCI_VS:
        return VERSION_1_3;
    case AHCI_EM_LOC:
        return LED_BUFFER / sizeof(u32) << EM_LOC_OFFSET_SHIFT | led_message_.size();
    case AHCI_EM_CTL:
        return EM_CTL_SUPPORTS_LED | EM_CTL_ACTIVITY_BY_HARDWARE | (led_transmission_.armed() ? EM_CTL_TRANSMIT : 0u);
    default:
        return 0;
    }
}

void AhciController::write_register(u32, u32 offset, u32 value)
{
    if (AhciPort* addressed = port_at(offset)) {
        addressed->write(offset % AHCI_PORT_SPACING, value);
    } else if (offset == AHCI_GHC) {
        write_control(value);
    } else if (offset == AHCI_IS) {
        // The bit of a port that still has a cause comes back at once.
        interrupt_status_ &= ~value;
        for (u32 number = 0; number < PORTS; number++)
            interrupt_status_ |= u32{ports_[number]->wants_interrupt()} << number;
        // A cause that remains must go out as a new message, since no later change would announce
        // it.
        update_interrupt(true);
    } else if (offset == AHCI_EM_CTL && (value & EM_CTL_TRANSMIT)) {
        led_transmission_.arm_after(LED_TRANSMISSION_TIME);
    } else if (offset - LED_BUFFER < sizeof(led_message_)) {
        led_message_[(offset - LED_BUFFER) / sizeof(u32)] = value;
    }
}

AhciPort* AhciController::port_at(u32 offset)
{
    // The arithmetic is unsigned, so an offset below the port base wraps to a huge number and
    // gives null.
    const u32 number = (offset - AHCI_PORT_BASE) / AHCI_PORT_SPACING;
    return number < PORTS ? &*ports_[number] : nullptr;
}

void AhciController::write_control(u32 value)
{
    control_ = value & (GHC_AHCI_ENABLE | GHC_INTERRUPTS);
    if (value & GHC_RESET) {
        for (auto& each : ports_)
            each->reset();
        // The reset is finished within the write, so a driver that polls the reset bit finds it
        // clear at once.
        control_ = interrupt_status_ = 0;
    }
    update_interrupt(true);
}

void AhciController::port_interrupts(const AhciPort& port)
{
    const u32 before = interrupt_status_;
    for (u32 number = 0; number < PORTS; number++)
        interrupt_status_ |= u32{&*ports_[number] == &port} << number;
    // A further cause from a port whose bit is still latched sends no second message.
    update_interrupt(interrupt_status_ != before);
}

void AhciController::update_interrupt(bool is_news)
{
    const bool pending = interrupt_status_ != 0 && (control_ & GHC_INTERRUPTS);
    const bool by_message = uses_messages();
    // The line follows the pending state, while a message is a single event and needs news.
    slot().set_line(pending && !by_message);
    if (pending && by_message && is_news)
        slot().send_message(0);
}

void AhciController::transmit_led_message()
{
    const auto& message = view_as<ahci_led_message>(led_message_.data());
    // Messages of another type or for a port past the last change nothing.
    if (message.type == 0 && message.port < PORTS)
        leds_[message.port] = message.leds;
}

} // namespace sim
