// The adapter object, through which the firmware and a disk adapter's back-end call each other.
#pragma once

#include "pal/device.h"

struct PALPhyReq;
struct pal_manager;
struct physical_request;

// What the operations answer.
constexpr u32 PAL_OK = 0;
constexpr u32 PAL_FAILED = 1;
constexpr u32 PAL_BUSY = 2;
constexpr u32 PAL_NO_SUCH_DEVICE = 4;
constexpr u32 PAL_WRONG_TASK = 8;
constexpr u32 PAL_UNSUPPORTED = 0x80000000;

constexpr u8 PAL_LEGACY_QUEUE = 255; // the shared interrupt line, or a poll

enum adapter_state : u8 {
    ADAPTER_RUNNING = 0,
    ADAPTER_FAILED = 1,
    ADAPTER_RESETTING = 2,
};

// PALRoot::flags
enum : u32 {
    ADAPTER_EXPECTS_LATE_DEVICES = 0x1,
    ADAPTER_RECOVERY_ONLY_RESUMES = 0x2,
    ADAPTER_RESET_COMPLETED = 0x4,
    ADAPTER_DISCOVERY_DISABLED = 0x8,
    ADAPTER_FIRST_SGPIO_GROUP_UNUSED = 0x10,
};

enum backend_kind : u32 {
    BACKEND_NONE = 0,
    BACKEND_MPI = 1,
    BACKEND_AHCI = 2,
};

enum phy_operation : u16 {
    PHY_TURN_OFF = 0x1000,
    PHY_TURN_ON = 0x2000,
};

struct phy_control {
    u32 phys;
    phy_operation operation;
};

// Fills the operation slots and brings the adapter up.
using pal_backend_init = u32 (*)(PALRoot& root);

struct PALRootCallouts {
    void (*LogEvent)();
    void* (*AllocMemory)(u8 pool, u32 size);
    void (*FreeMemory)(u8 pool, void* block);
    void* (*MemConvert)(void* pointer);
    u32 (*SendAdapterRequest)(physical_request& request);
    void (*NoOp)();
    void (*LockUp)(u32 code, u32 detail);
    pal_backend_init Init;
};

// A back-end leaves null what it does not have. Filled by the initialiser that get_pal_init chose (PALInit_AHCI here).
struct PALRootOps {
    void* (*AllocRequest)(void* backend); // null while the adapter is full
    u32 (*SendRequest)(PALRoot& root, PALPhyReq& request);
    u32 (*HwInterrupt)(PALRoot& root, u8 queue);

    u32 (*ScanDevice)(PALRoot& root);
    u32 (*ScanPort)(PALRoot& root);
    u32 (*ScanUpdateSGPIO)(PALRoot& root, u64 handle);
    u32 (*RemoveDevHandle)(PALRoot& root, u64 handle);

    // PAL_OK means accepted; the outcome comes through PAL_API_CompleteDeviceTaskMgmt, perhaps inside the call.
    u32 (*AbortTask)(u8 adapter, u64 handle, u16 tag, PALPhyReq* request);
    u32 (*AbortTaskSet)(u8 adapter, u64 handle, u16 lun);
    u32 (*ClearTaskSet)(u8 adapter, u64 handle, u16 lun);
    u32 (*QueryTask)(u8 adapter, u64 handle, u16 tag, PALPhyReq& request, u8* response);
    u32 (*QueryTaskSet)(u8 adapter, u64 handle, u16 lun, u8* response);
    u32 (*QueryAsyncEvent)(u8 adapter, u64 handle, u16 lun, u8* response, u8* sense);
    u32 (*ResetLU)(u8 adapter, u64 handle, u16 lun);
    u32 (*ResetDevice)(u8 adapter, u64 handle);
    u32 (*DeviceITNexusReset)(u8 adapter, u64 handle);

    u32 (*ResetAllPorts)(u8 adapter);
    u32 (*ResetChip)(u8 adapter);
    u32 (*DumpAdapterInfo)(u8 adapter);
    u32 (*OneSecTimer)(u8 adapter);
    u32 (*PLEventHandler)(u8 adapter);
    u32 (*ShutdownAdapter)(u8 adapter);
    u32 (*DisableAdapter)(u8 adapter);
    u32 (*EnableAdapter)(u8 adapter);

    void (*SetDriveLED)(PALRoot& root, u8 port, u8 state);
    void (*CSMIGetPhyInfo)(physical_request& request, void* phy_info);
    void (*CSMIGetLinkErrors)(physical_request& request, void* link_errors);
    u32 (*SetAdapterPhy)(u8 adapter, const phy_control& control);

    u32 (*I2CRead)(u32 handle, void* destination, u32 offset, u32 count);
    u32 (*I2CWrite)(u32 handle, const void* source, u32 offset, u32 count);
    void (*I2CResetBus)(u32 bus, u32 hold_ms);
    u32 (*I2CGetDeviceParams)(u32 handle, void* parameters);
    u8 (*ValidateAuthenticationData)();
    u8 (*WriteAuthenticationData)(const void* record);
};

struct PALRoot {
    u8 adapter;
    adapter_state state;
    u8 revision;
    u8 requested_queues;
    void* register_base;
    be<u64> sas_address;
    void* backend; // the back-end's own record
    backend_kind kind;
    char revision_text[16];
    char bios_version_text[16];
    u32 phy_enable;
    pal_manager* manager;
    u8 min_link_rate;
    u8 max_link_rate;
    u16 controller_device;
    u8 missed_devices; // that the back-end knows discovery has not found yet
    u32 flags;

    PALRootCallouts callouts;
    PALRootOps ops;

    // One entry or bit for each controller phy.
    phy_error_baseline baseline[PHYS_PER_ADAPTER];
    u32 phys_come_up; // they need a new baseline
    u32 phys_changing;
    u32 threshold_passed;
    u32 first_error_reported;
};
