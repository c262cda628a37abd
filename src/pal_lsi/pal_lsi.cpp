// The back-end's operation slots, and its entry.
#include "pal_lsi/pal_lsi.h"

#include "pal_lsi/io.h"
#include "pal_lsi/ioc.h"
#include "pal_lsi/services.h"
#include "pal_lsi/task_mgmt.h"
#include "pal_lsi/topology.h"

u32 PALInit(PALRoot& root)
{
    PALRootOps& ops = root.ops;
    ops.SendRequest = LSI_shim_SendRequest;
    ops.HwInterrupt = LSI_shim_HwInterrupt;
    ops.ScanDevice = LSI_shim_ScanDevice;
    ops.AbortTask = LSI_shim_AbortTask;
    ops.AbortTaskSet = LSI_shim_AbortTaskSet;
    ops.ResetLU = LSI_shim_ResetLU;
    ops.ResetDevice = LSI_shim_ResetDevice;
    ops.ResetAllPorts = LSI_shim_ResetAllPorts;
    ops.ResetChip = LSI_shim_ResetChip;
    ops.RemoveDevHandle = LSI_shim_RemoveDevHandle;
    ops.ScanUpdateSGPIO = LSI_shim_ScanUpdateSGPIO;
    ops.AllocRequest = LSI_shim_AllocRequest;
    ops.DumpAdapterInfo = LSI_shim_DumpAdapterInfo;
    ops.OneSecTimer = LSI_shim_OneSecTimer;
    ops.PLEventHandler = LSI_shim_PLEventHandler;
    ops.ShutdownAdapter = LSI_shim_ShutdownAdapter;
    ops.DisableAdapter = LSI_shim_DisableAdapter;
    ops.EnableAdapter = LSI_shim_EnableAdapter;
    ops.CSMIGetLinkErrors = LSI_shim_CSMIGetLinkErrors;
    ops.DeviceITNexusReset = LSI_shim_DeviceITNexusReset;
    ops.ClearTaskSet = LSI_shim_ClearTaskSet;
    ops.QueryTask = LSI_shim_QueryTask;
    ops.QueryTaskSet = LSI_shim_QueryTaskSet;
    ops.QueryAsyncEvent = LSI_shim_QueryAsyncEvent;
    ops.I2CRead = LSI_shim_I2CRead;
    ops.I2CWrite = LSI_shim_I2CWrite;
    ops.I2CResetBus = LSI_shim_I2CResetBus;
    ops.I2CGetDeviceParams = LSI_shim_I2CGetDeviceParams;
    ops.ValidateAuthenticationData = LSI_shim_ValidateAuthenticationData;
    ops.WriteAuthenticationData = LSI_shim_WriteVexCarAuthenticationData;
    return lsi_bring_up(root);
}
