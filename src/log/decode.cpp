// Prints of drive errors.
#include "log/decode.h"

#include "log/log.h"
#include "resource/physical_request.h"

void printScsiKCQ(u8 key, u8 code, u8 qualifier)
{
    UART_Print(" KCQ=%1X:%02X:%02X\n", key, code, qualifier);
}

void printPhysReqFailure(const physical_request& request, u32 drive)
{
    UART_Print("Fatal PR=0x%08x D%03u Op=%02x PLErr=%02x IopErr=%02x S=%02x", low_address(&request), drive,
               request.cdb[0], request.pal.PLErr, request.iop_error, request.iop_scsi_status);
}

const char* decodeIopScsiStatus(u32 /*status*/)
{
    return "";
}

const char* decodeIopError(u32 /*error*/)
{
    return "";
}

const char* decodeScsiSenseKey(u32 /*key*/)
{
    return "";
}

const char* decodeScsiSenseCode(u32 /*code*/, u32 /*qualifier*/)
{
    return "";
}

const char* decodeScsiOpcode(u32 /*opcode*/)
{
    return "";
}

const char* decodeDriveFailureReason(u32 /*reason*/)
{
    return "";
}

const char* decodePalEventType(u32 /*type*/)
{
    return "";
}

void printDecodedDriveModel(u32 /*drive*/) {}

void printTimestamp() {}
