' Captures one finger with the Sivrek host and saves it as PNG and BMP, through Sivrek.Reader.
'   cscript //nologo capture.vbs [folder]
' Ends 0 when the finger was taken and saved; 1 otherwise.
Option Explicit
Dim folder, reader, action, result
folder = "."
If WScript.Arguments.Count > 0 Then folder = WScript.Arguments(0)

Set reader = CreateObject("Sivrek.Reader")
WScript.Echo "reader " & reader.Open()    ' waits for an open under way; an error without a reader
WScript.Echo "product " & reader.Info(206) & ", " & reader.Info(201) & " x " & reader.Info(202)
WScript.Echo "ids " & TypeName(reader.Info(1921))

reader.BeginCapture
Do
  Set action = reader.WaitAction(30000)   ' the next action, or Nothing after 30 s
  If action Is Nothing Then
    WScript.Echo "no finger within 30 s"
    WScript.Quit 1
  End If
  WScript.Echo "action " & action.Code & " " & action.Name
Loop Until action.Code = 1
WScript.Echo "image " & action.Width & "x" & action.Height & ", centre grey " & _
             action.Pixel(action.Width \ 2, action.Height \ 2)
action.SaveImage folder & "\finger.png"
action.SaveImage folder & "\finger.bmp"

WScript.Echo "control 991 " & reader.Control(991, 37)
' A block: hex text (or an array of numbers). 8 bytes into the EEPROM's free area at 200, read back.
result = reader.ControlBlock(999, "C8 00 00 00 08 00 53 49 56 52 45 4B 30 31")
WScript.Echo "block 999 " & result
result = reader.ControlBlock(9991, Array(200, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0))
WScript.Echo "block 9991 " & result & " " & reader.BlockHex

' A bad call raises an error with a description.
On Error Resume Next
reader.Info 12345
WScript.Echo "error " & Hex(Err.Number) & " " & Err.Description
On Error GoTo 0

reader.StopCapture
reader.Close
WScript.Echo "done"
