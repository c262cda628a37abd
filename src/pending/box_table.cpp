// Stand-in: a controller that records no boxes in the configuration. Each box entry of the image stays as the last
// load or clearing left it, and the drives' own entries still say which box and bay held them.
#include "ris/tables.h"

void update_box_tbl_in_ris(u8 /*box*/) {}
