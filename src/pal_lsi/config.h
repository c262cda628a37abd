// Configuration pages: the requests that read and write them, the sequence that every bring-up runs, the pool of page
// buffers; event notification and the handler of events.
#pragma once

#include "pal_lsi/records.h"

// Where an event's data begin in its reply.
constexpr u32 EVENT_DATA_OFFSET = sizeof(mpi_event_notification_reply);

// The kept headers of extended pages, in the order in which the sequence reads them.
enum lsi_ext_page : u8 {
    EXT_SAS_IO_UNIT_0,
    EXT_SAS_IO_UNIT_1,
    EXT_SAS_DEVICE_0,
    EXT_SAS_DEVICE_1,
    EXT_SAS_PHY_0,
    EXT_SAS_PHY_1,
    EXT_ENCLOSURE_0,
    EXT_PAGE_COUNT,
};

void SendConfigPageMessage(LsiDevExt& ext, u8 action, const lsi_page_header& header, u32 page_address, void* buffer);
void SendExtendedConfigPageMessage(LsiDevExt& ext, u8 action, const lsi_page_header& header, u32 page_address,
                                   void* buffer);
void ReadAndSetSASPages(LsiDevExt& ext);
u32 EnableDisableEvents(LsiDevExt& ext, bool enable);
void HandleEventNotification(LsiDevExt& ext, const u8* reply);

// Files a configuration reply; answers whether it belonged to the page sequence.
void note_config_reply(LsiDevExt& ext, const u8* reply);
