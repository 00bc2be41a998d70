// Resource ids of Sivrek.exe (shared by the resource script and the code).
#pragma once

#define IDS_SERVICENAME 100
#define IDR_APPID 101
#define IDR_FPDEVCTL 102
#define IDR_READER 103
// Replacement texts of the registration messages; the executable carries none of them.
#define IDS_COULD_NOT_OPEN_SCM 55306
#define IDS_COULD_NOT_START_SERVICE 55307
#define IDS_COULD_NOT_OPEN_SERVICE 55308
#define IDS_COULD_NOT_DELETE_SERVICE 55309
#define IDS_COULD_NOT_STOP_SERVICE 55310
