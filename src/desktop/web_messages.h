// Web messages of the pages: the one handler both views deliver to, and the parser of the
// camera-size message.
#pragma once

#include <WebView2.h>

#include <cstdint>

// A message posted by a page of the main view or (fromOutput) of the Output view. Only text
// messages from pages of the app origin count. Always succeeds.
HRESULT OnWebMessageReceived(bool fromOutput, ICoreWebView2WebMessageReceivedEventArgs* args);
// The text of a message whose source is a page of the app origin: the Output page's stop replies,
// the camera session's messages, and the first valid size, which starts the camera.
void HandleAppWebMessage(bool fromOutput, const wchar_t* text);

// "meruv-resolution:" + width + "," + height, each one or more ASCII digits, both even and within
// 240..3840; false (and no values) for anything else.
bool ParseResolutionMessage(const wchar_t* text, uint32_t* width, uint32_t* height);
