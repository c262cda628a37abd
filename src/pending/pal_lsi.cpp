// Stand-in: a controller without the SAS adapter's back-end. The adapter does not come up, and stays failed.
#include "pal_lsi/pal_lsi.h"

#include "log/log.h"

u32 PALInit(PALRoot& /*root*/)
{
    UART_Print("PALInit: the SAS adapter is not supported\n");
    return PAL_FAILED;
}
