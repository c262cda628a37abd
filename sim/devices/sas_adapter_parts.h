// The SAS adapter's own records, shared by the files of its model.
#pragma once

#include "sim/devices/sas_adapter.h"

namespace sim {

constexpr u32 FRAME_SIZE = MPI_FRAME_SIZE;       // of a request, as IOC_FACTS reports it
constexpr u32 REPLY_FRAME_SIZE = MPI_FRAME_SIZE; // of a reply frame
constexpr u8 PORTS = 1;
constexpr u16 PRODUCT_ID = 0x2A10;
constexpr u16 CONTROLLER_HANDLE = 1;   // the adapter's phys have handles 1 to 8
constexpr u16 FIRST_DEVICE_HANDLE = 9; // and the devices from 9 on
constexpr u16 MAX_DEVICE_HANDLE = 0x01FF;
constexpr u16 ENCLOSURE_HANDLE = 1; // the adapter's own bays
constexpr u8 BACKPLANE_BUS = 1;
constexpr u8 BACKPLANE_NVRAM_ADDRESS = 0x50;
constexpr u32 BACKPLANE_NVRAM_PAGE = 32;
constexpr u8 LINK_RATE_6_GBIT = MPI_SAS_NEG_LINK_RATE_6_0;

template <typename Layout>
std::vector<u8> bytes_of(const Layout& layout)
{
    const auto* bytes = reinterpret_cast<const u8*>(&layout);
    return {bytes, bytes + sizeof(layout)};
}

struct SasAdapter::Handshake {
    enum Phase {
        Idle,
        Receiving,
        Replying,
        Closing, // the last word has been read: the final doorbell interrupt
    };
    Phase phase = Idle;
    u32 expected = 0; // dwords of the message
    std::vector<u32> message;
    std::vector<u16> words;
    size_t next_word = 0;
    u16 data = 0; // what the doorbell shows
    bool used = false;
};

// Where a scatter-gather list is read next: in the request frame, or in a chain frame.
struct SglCursor {
    u32 position = 0;
    u32 end = 0;      // of the segment
    u32 chain_at = 0; // where its chain element lies, 0: none
    bus_address chain_frame = 0;
    u32 chains = 0;
    bool ended = false;
};

struct SasAdapter::InFlight {
    u16 smid;
    u8 queue;
    u8 function;
    u16 dev_handle = 0;
    u16 lun = 0;
    bool to_device = false;
    u32 data_length = 0;
    u32 transferred = 0;
    bool overrun = false;
    bool bad_sgl = false;
    bus_address sense_address = 0;
    u8 sense_length = 0;
    std::array<u8, FRAME_SIZE> frame{};
    SglCursor cursor;
    bus_address element_address = 0;
    u32 element_left = 0;
};

struct SasAdapter::PendingReply {
    u8 queue;
    u16 smid;
    bool address; // else a SCSI I/O success
    u16 dev_handle = 0;
    std::array<u8, REPLY_FRAME_SIZE> frame{};
    u32 length = 0;
};

struct SasAdapter::Phy {
    Phy(Clock& clock, std::function<void()> trained) : training(clock, std::move(trained)) {}

    Disk* disk = nullptr;
    std::unique_ptr<ScsiTarget> target;
    SataTranslation* sata = nullptr; // the target, when it is a SATA drive
    u16 handle = 0;                  // 0 until discovery gives it one
    bool link_up = false;
    Event training;
};

// Runs the action after the delay, unless a reset of the message unit comes first.
template <typename Action>
void SasAdapter::later(Duration delay, Action action)
{
    agenda_.emplace(surroundings_.clock.now() + delay, std::pair{generation_, std::function<void()>(action)});
    agenda_event_.arm_at(agenda_.begin()->first);
}

} // namespace sim
