// What a client of the host sees: the codes, items, result values and buffer sizes of the client
// interface, and the identities under which the front ends publish it. Client programs, the
// command-line tool, the COM server and the D-Bus daemon read every such value from here; the host
// uses the same values, so this header is the one place they are written.
//
// The header needs nothing but the standard library and defines no behaviour.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sivrek {

// ---- Actions a poll of GetSensorAction hands out.
inline constexpr int32_t kActionImage = 1;  // an image, with its width in Param1
inline constexpr int32_t kActionFingerPlaced = 2;
inline constexpr int32_t kActionFingerLifted = 3;
inline constexpr int32_t kActionReaderOpened = 9;
inline constexpr int32_t kActionReaderRemoved = 10;
inline constexpr int32_t kActionNone = -1;  // what a poll answers when nothing is handed out
// What a poll answers when the oldest action carries data (an image) that the caller's buffer
// cannot take. Nothing is lost: the action stays first in the queue, Param1 is its code
// (kActionImage) and DataSize the number of bytes the array must hold; the next poll with such an
// array fetches it. An action without data is handed out whatever the buffer is.
//   kActionNoByteArray: pSa is not a byte array (VT_ARRAY | VT_UI1, by value or by reference).
//     Through COM an Empty pSa (VT_EMPTY, or a VARIANT by reference holding VT_EMPTY) is not
//     this case: the host puts a new byte array of DataSize bytes in it and hands the action out.
//   kActionBufferTooSmall: a byte array shorter than DataSize (kImageBufferSize always suffices).
inline constexpr int32_t kActionBufferTooSmall = -3;
inline constexpr int32_t kActionNoByteArray = -4;

// ---- Images.
inline constexpr int32_t kImageBufferSize = 640 * 480;  // 307,200 bytes, the largest image
inline constexpr int32_t kImageHeight = 360;            // the height of every delivered canvas
inline constexpr int32_t kImageWidthWide = 280;
inline constexpr int32_t kImageWidthNarrow = 256;
inline constexpr int32_t kImageResolution = 500;  // the fixed value sent with each image
inline constexpr int32_t kActionQueueBound = 5;   // actions kept; the oldest goes first

// ---- Result values.
inline constexpr int32_t kResultFailed = -1;    // no reader, nothing handed out, not done
inline constexpr int32_t kNoReaderRecord = -2;  // a call that needs an open reader had none
inline constexpr int32_t kNoUsbDevice = -19;    // the USB reader's device is gone
inline constexpr int32_t kResultDone = 0;       // done (OpenLogger, SensorSelect, code 1004)

// ---- Control codes of CtrlReader and CtrlReaderBlock. Number codes take the client's 32-bit
// value; block codes take a data block of the layout named beside them (16-bit words and 32-bit
// integers little-endian).
inline constexpr int32_t kControlCropWindow = 990;      // block, 8 bytes: x, y, width, height
inline constexpr int32_t kControlDeliveryMode = 991;    // number: kDelivery*
inline constexpr int32_t kControlParamBlock = 992;      // block, 34 bytes: offset, length, block
inline constexpr int32_t kControlHeaderBlock = 994;     // block, 10 bytes
inline constexpr int32_t kControlGeometryMode = 996;    // block, 1 byte
inline constexpr int32_t kControlExposure = 997;        // block, 4 bytes: signed exposure
inline constexpr int32_t kControlSensorExposure = 998;  // number: its low byte
inline constexpr int32_t kControlRawWrite = 999;        // block, 6 + n bytes
inline constexpr int32_t kControlEepromText = 1001;     // block, 40 bytes
inline constexpr int32_t kControlLayoutVersion = 1002;  // block, 2 bytes
inline constexpr int32_t kControlReaderModel = 1003;    // block, 2 bytes
inline constexpr int32_t kControlClientReaderModel = 1004;  // number; needs no open reader
inline constexpr int32_t kControlSensorType = 1005;         // block, 2 bytes
inline constexpr int32_t kControlAuxOutput = 1006;  // number: level in byte 0, selector byte 1
// Number, needs no open reader: settled-finger acceptance on (1) or off (0) for the whole host;
// answers 0. Off, a finger is delivered on the frame the detector takes, as soon as enough of it
// touches, which while it still lands may show only part of the print. On, the host then waits
// until the finger's contact has stopped spreading (or at most 500 ms, then takes the frame
// with the largest contact) before it reports the finger placed and its image; a finger lifted
// or slid away during the wait is delivered only when its best frame covered 30 percent of the
// middle square, as a held frame is. sivrekd and sivrekctl start with it on; the COM server
// starts with it off unless the registry value kSettleFingerValue says otherwise. It lasts
// until changed or the host ends, for every client; item 301 tells "settling" during the wait.
inline constexpr int32_t kControlSettleFinger = 1007;
inline constexpr int32_t kControlRawRead = 9991;  // block, 6 + n bytes

// Every control code, in number order.
inline constexpr std::array<int32_t, 16> kControlCodes = {
    kControlCropWindow,   kControlDeliveryMode,  kControlParamBlock,     kControlHeaderBlock,
    kControlGeometryMode, kControlExposure,      kControlSensorExposure, kControlRawWrite,
    kControlEepromText,   kControlLayoutVersion, kControlReaderModel,    kControlClientReaderModel,
    kControlSensorType,   kControlAuxOutput,     kControlSettleFinger,   kControlRawRead};

// The Windows host's registry value for settled-finger acceptance at start: a DWORD under
// HKLM\Software\Sivrek (beside "Emulator"), 1 on, 0 or absent off; kControlSettleFinger
// changes it while the host runs.
inline constexpr char kSettleFingerValue[] = "SettleFinger";

// Block sizes of the fixed layouts, and the request part of the raw-access blocks.
inline constexpr std::size_t kCropBlockSize = 8;
inline constexpr std::size_t kParamWriteBlockSize = 34;
inline constexpr std::size_t kExposureBlockSize = 4;
inline constexpr std::size_t kWordBlockSize = 2;
inline constexpr std::size_t kRawRequestSize = 6;
inline constexpr std::size_t kEepromTextBlockSize = 40;  // code 1001, item 207

// Values of code 991.
inline constexpr int32_t kDeliveryRawWindow = 36;
inline constexpr int32_t kDeliveryCorrected = 37;
inline constexpr int32_t kDeliveryFullFrame = 38;

// ---- Information items of GetReaderInfo.
inline constexpr int32_t kInfoCanvasWidth = 201;
inline constexpr int32_t kInfoCanvasHeight = 202;
inline constexpr int32_t kInfoConstantTwo = 203;
inline constexpr int32_t kInfoResolution = 204;
inline constexpr int32_t kInfoParamBlock = 205;
inline constexpr int32_t kInfoProductName = 206;
inline constexpr int32_t kInfoEepromText = 207;
inline constexpr int32_t kInfoReaderCount = 208;
inline constexpr int32_t kInfoParamsOk = 209;
inline constexpr int32_t kInfoSupportAuxDevice = 210;
inline constexpr int32_t kInfoManufacturerName = 211;
inline constexpr int32_t kInfoSensorExposure = 300;
// The finger detector's last verdict, as text: "<verdict> t=<texture> m=<change> cov=<percent>"
// (see the README for the verdicts); answered at once, without waiting for the USB bus. With
// settled-finger acceptance (kControlSettleFinger) the verdict is "settling" while the host
// waits for a finger to stop spreading, and a finger taken after the wait reads "accepted ...
// settled frame=K" (its contact had stopped spreading on the K-th frame of the wait) or
// "accepted ... waited frame=K" (the wait ran out, or the finger left, and the K-th frame, the
// one with the largest contact, was taken; 0 is the frame the detector took). A reader whose
// frames are not examined (USB kind 2) answers "accepted" without figures for every frame it
// delivers, and "no-finger" without figures after a failed read.
inline constexpr int32_t kInfoLastVerdict = 301;
inline constexpr int32_t kInfoDeviceIds = 1921;
inline constexpr int32_t kInfoRawRead = 9991;

// Every information item, in number order.
inline constexpr std::array<int32_t, 15> kInformationItems = {
    kInfoCanvasWidth, kInfoCanvasHeight,     kInfoConstantTwo,      kInfoResolution,
    kInfoParamBlock,  kInfoProductName,      kInfoEepromText,       kInfoReaderCount,
    kInfoParamsOk,    kInfoSupportAuxDevice, kInfoManufacturerName, kInfoSensorExposure,
    kInfoLastVerdict, kInfoDeviceIds,        kInfoRawRead};

inline constexpr int32_t kInfoConstantTwoValue = 2;

// ---- Buffer sizes.
inline constexpr std::size_t kExchangeBufferSize = 64;  // the most an item's reply fills
inline constexpr std::size_t kInfoInputSize = 16;       // bytes of a client's buffer an item reads
// The longest raw read that fits the exchange buffer behind its 6-byte request.
inline constexpr int32_t kInfoRawReadLimit =
    static_cast<int32_t>(kExchangeBufferSize - kRawRequestSize);

// ---- How long the waiting calls wait.
inline constexpr uint32_t kOpenReaderWaitMs = 20000;
inline constexpr uint32_t kBeginCaptureWaitMs = 5000;

// ---- The readers' USB vendor id, as numbers and in device-interface names.
inline constexpr uint16_t kReaderVendorId = 0x3A91;

// ---- COM identities of the class, its interfaces and its type library.
inline constexpr char kLibidSivrekLib[] = "{A4C7E213-5B9D-4E06-9F31-72D8B6E0C95A}";
inline constexpr char kClsidFpDevCtl[] = "{6E1D4A70-92C3-4F15-A8B2-3D7C05E91F48}";
inline constexpr char kIidIFpDevCtl[] = "{3F92B8D1-C6A4-4B7E-85D0-E17A2C9F4036}";
inline constexpr char kDiidIFpDevCtlEvents[] = "{D05B7E2A-1F48-4C93-B6E7-8A34F9C12D65}";
// IFpDevCtl2 derives from IFpDevCtl and adds CtrlReaderBlock; IFpDevCtl itself stays as it is.
inline constexpr char kIidIFpDevCtl2[] = "{C9E2C2A5-1AD0-4D02-B71D-D7B1B7696776}";
inline constexpr char kProgIdVersioned[] = "Sivrek.FpDevCtl.1";
inline constexpr char kProgIdIndependent[] = "Sivrek.FpDevCtl";

// The class for late binding (scripts), served by the same host beside FpDevCtl: its IDispatch
// is its own dual interface IReader; WaitAction hands out IReaderAction objects; connection-point
// clients receive _IReaderEvents (DISPID 1, ActionQueued, when actions are queued for it).
inline constexpr char kClsidReader[] = "{33B67E0B-792C-4A7A-8406-159058E85A35}";
inline constexpr char kClsidReaderAction[] = "{1DA4FBD3-32AA-4309-93CB-820CD5008946}";
inline constexpr char kIidIReader[] = "{51578CB1-45EF-4634-B6C3-525E5533D649}";
inline constexpr char kIidIReaderAction[] = "{4226D02F-2A11-40C4-AB73-74675883894B}";
inline constexpr char kDiidIReaderEvents[] = "{BCEE6E26-6303-4684-94E0-13EA6323E205}";
inline constexpr char kProgIdReaderVersioned[] = "Sivrek.Reader.1";
inline constexpr char kProgIdReaderIndependent[] = "Sivrek.Reader";
inline constexpr int32_t kEventDispActionQueued = 1;

// The errors Reader raises (HRESULTs of FACILITY_ITF, with a description in IErrorInfo); bad
// arguments raise E_INVALIDARG.
inline constexpr int32_t kReaderErrorNoReader = static_cast<int32_t>(0x80040201);  // Open: none
inline constexpr int32_t kReaderErrorNotOpen = static_cast<int32_t>(0x80040202);   // Open first
inline constexpr int32_t kReaderErrorNotOwner = static_cast<int32_t>(0x80040203);  // BeginCapture
inline constexpr int32_t kReaderErrorItem = static_cast<int32_t>(0x80040204);      // item failed
inline constexpr int32_t kReaderErrorNoImage = static_cast<int32_t>(0x80040205);   // no image
inline constexpr int32_t kReaderErrorSave = static_cast<int32_t>(0x80040206);  // image not saved

// DISPIDs of IFpDevCtl, in interface order; IFpDevCtl2 adds one method after the ten.
inline constexpr int32_t kDispTest = 1;
inline constexpr int32_t kDispOpenReader = 2;
inline constexpr int32_t kDispCloseReader = 3;
inline constexpr int32_t kDispBeginCapture = 4;
inline constexpr int32_t kDispGetSensorAction = 5;
inline constexpr int32_t kDispGetReaderInfo = 6;
inline constexpr int32_t kDispCtrlReader = 7;
inline constexpr int32_t kDispStopCapture = 8;
inline constexpr int32_t kDispSensorSelect = 9;
inline constexpr int32_t kDispOpenLogger = 10;
inline constexpr int32_t kDispCtrlReaderBlock = 11;

// The event the Test method raises at every connected sink (one VT_I4 argument).
inline constexpr int32_t kEventDispTest = 1;

// ---- D-Bus names of the Linux daemon.
inline constexpr char kDbusBusName[] = "org.sivrek.Sivrek1";
inline constexpr char kDbusObjectPath[] = "/org/sivrek/Sivrek1/FpDevCtl";
inline constexpr char kDbusInterface[] = "org.sivrek.Sivrek1.FpDevCtl";

}  // namespace sivrek
