// Inside the I2C layer: the initiators' operations and their mutexes.
#pragma once

#include "hal_norvik/i2c.h"
#include "os/lock.h"

// They transfer nothing and find nothing.
u32 I2C_ReadStub(u32 handle, void* buffer, u32 offset, u32 length);
u32 I2C_WriteStub(u32 handle, const void* buffer, u32 offset, u32 length);
u32 I2C_GetDeviceParamsStub(u32 handle, i2c_device& device);
void I2C_ResetBusStub(u32 bus, u32 milliseconds);

struct i2c_operations {
    i2c_read_function read = I2C_ReadStub;
    i2c_write_function write = I2C_WriteStub;
    i2c_params_function get_device_params = I2C_GetDeviceParamsStub;
    i2c_reset_function reset_bus = I2C_ResetBusStub;
};

extern i2c_operations i2c_functions[I2C_INITIATOR_COUNT];
extern os_mutex i2c_initiator_mutex[I2C_INITIATOR_COUNT];

// Holds an initiator's mutex to the end of the scope, if it could be taken. Sleeps.
class initiator_guard {
public:
    explicit initiator_guard(i2c_initiator_id initiator);
    ~initiator_guard();
    initiator_guard(const initiator_guard&) = delete;
    initiator_guard& operator=(const initiator_guard&) = delete;

    bool held() const { return held_; }

private:
    os_mutex& mutex_;
    bool held_;
};

// Straight to the handle's initiator, under its mutex.
u32 read_through_initiator(u32 handle, void* buffer, u32 offset, u32 length);
u32 write_through_initiator(u32 handle, const void* buffer, u32 offset, u32 length);

// Keeps a write that was asked for inside the section; false when it cannot be kept.
bool defer_i2c_write(u32 handle, const void* buffer, u32 offset, u32 length);
// Outside the section.
void carry_out_backplane_writes();
