// The SCSI mid-layer's hosts and SAS transports.
#pragma once

#include "sim/kernel/scsi_host.h"

struct scsi_transport_template {
    const sas_function_template* functions;
};

namespace sim {

class Scsi : public Service<Scsi> {
public:
    // The first host that has been added and not removed, or null.
    ScsiHost* host();

    ScsiHost& allocate_host(const scsi_host_template& host_template);
    void release_host(ScsiHost& host);
    scsi_transport_template& attach_transport(const sas_function_template& functions);
    void release_transport(const scsi_transport_template& transport);

    void report(Leftovers& leftovers) const;

private:
    std::list<ScsiHost> hosts_;
    u32 next_host_number_ = 0;
    std::list<scsi_transport_template> transports_;
};

} // namespace sim
