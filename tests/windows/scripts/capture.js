// Captures one finger with the Sivrek host and saves it as PNG and BMP, through Sivrek.Reader.
//   cscript //nologo capture.js [folder]
// Ends 0 when the finger was taken and saved; 1 otherwise.
var folder = WScript.Arguments.length > 0 ? WScript.Arguments(0) : ".";

var reader = new ActiveXObject("Sivrek.Reader");
WScript.Echo("reader " + reader.Open());  // waits for an open under way; an error without a reader
WScript.Echo("product " + reader.Info(206) + ", " + reader.Info(201) + " x " + reader.Info(202));

reader.BeginCapture();
var action;
do {
  action = reader.WaitAction(30000);  // the next action, or null after 30 s
  if (action === null) {
    WScript.Echo("no finger within 30 s");
    WScript.Quit(1);
  }
  WScript.Echo("action " + action.Code + " " + action.Name);
} while (action.Code != 1);
WScript.Echo("image " + action.Width + "x" + action.Height + ", centre grey " +
             action.Pixel(action.Width / 2, action.Height / 2));
action.SaveImage(folder + "\\finger.png");
action.SaveImage(folder + "\\finger.bmp", "bmp");

WScript.Echo("control 991 " + reader.Control(991, 37));
// A block: hex text (or a JScript array of numbers). 8 bytes into the EEPROM's free area at 200,
// read back.
WScript.Echo("block 999 " + reader.ControlBlock(999, "C8 00 00 00 08 00 53 49 56 52 45 4B 30 31"));
var read = reader.ControlBlock(9991, [200, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0]);
WScript.Echo("block 9991 " + read + " " + reader.BlockHex);

// A bad call raises an error with a description.
try {
  reader.Info(12345);
} catch (e) {
  WScript.Echo("error " + (e.number >>> 0).toString(16).toUpperCase() + " " + e.description);
}

reader.StopCapture();
reader.Close();
WScript.Echo("done");
