// The chipset's SATA controller in AHCI mode: six ports of 32 slots, 64-bit DMA, enclosure LEDs, and no MSI-X.
#pragma once

#include "sim/devices/ahci_port.h"
#include "sim/devices/disk_adapter.h"

namespace sim {

class AhciController final : public DiskAdapter, AhciPort::Owner {
public:
    static constexpr u32 PORTS = 6;

    AhciController(const pci_device_id& id, bool has_msi, const Surroundings& surroundings);

    u32 read_register(u32 window, u32 offset) override;
    void write_register(u32 window, u32 offset, u32 value) override;
    void attach(u32 bay, Disk& disk, bool at_power_up) override { port(bay).attach(disk, at_power_up); }
    void detach(u32 bay) override { port(bay).detach(); }

    AhciPort& port(u32 number) { return *ports_.at(number); }
    // As the last LED message for the port set them.
    u16 leds(u32 number) const { return leds_.at(number); }

private:
    const Bus& host_memory() override { return dma(); }
    void port_interrupts(const AhciPort& port) override;

    AhciPort* port_at(u32 offset);
    void write_control(u32 value);
    void update_interrupt(bool is_news);
    void transmit_led_message();

    std::array<std::optional<AhciPort>, PORTS> ports_;
    u32 control_ = 0;
    u32 interrupt_status_ = 0;
    std::array<u32, 2> led_message_{};
    Event led_transmission_;
    std::array<u16, PORTS> leds_{};
};

} // namespace sim
