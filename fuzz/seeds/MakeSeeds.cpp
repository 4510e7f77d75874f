// Writes the seed inputs of the fuzz targets of channel contents and handed-over texts, made
// with the builders the console itself sends with. Usage: fuzz_seeds <fuzz/corpus folder>.
// Built on request only (cmake --build build --target fuzz_seeds).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/Net/Stun.h"
#include "desktop/ClipboardImage.h"
#include "gui/QuickSessionWidget.h"
#include "hubmodule/ChannelWire.h"
#include "rdc/RDCJpegCodec.h"
#include "rdc/RDCMessages.h"
#include "rdc/RDCPngCodec.h"
#include "rdc/RDCProtocol.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane::rdc::protocol;
using Bytes = std::vector<uint8_t>;

// Builds example inputs in memory as byte vectors and saves each one as a file of its own, in one
// folder per fuzz target below this path. main sets the path before it runs the seed functions,
// and Write reads it for every file, so nothing may be written earlier. The session seeds join
// protocol messages into one stream, while some of the others put a leading byte or length
// prefixes in front of their data. The seed functions share no other state, so their order does
// not matter.
fs::path root;

// Makes the target's folder on demand and replaces a file of the same name, so the tool can be run
// again over an existing corpus. Binary mode keeps the bytes unchanged on every platform.
void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
    const fs::path dir = root / target;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A null message adds nothing, so the stream then simply goes on with the next one.
void Append(Bytes& to, const corvane::rdc::utils::BufferPtr& message) {
    if (message)
        to.insert(to.end(), message->begin(), message->end());
}

// Copies the characters only; no terminating zero goes into the seed.
Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// A small picture of stripes, 4 bytes per pixel.
corvane::rdc::utils::Image Picture(int width, int height) {
    // The array deleter is needed because a shared_ptr of a plain uint8_t would otherwise free the
    // array with delete instead of delete[].
    auto pixels = std::shared_ptr<uint8_t>(new uint8_t[size_t(width) * height * 4], std::default_delete<uint8_t[]>());
    // The value depends on the column and the byte within the pixel, not on the row, which gives
    // upright stripes. Column 2, byte 1 becomes 2 * 16 + 40 = 72. From column 9 on the sum can
    // pass 255 and wraps in the cast.
    for (int i = 0; i < width * height * 4; ++i)
        pixels.get()[i] = static_cast<uint8_t>((i / 4 % width) * 16 + (i % 4) * 40);
    corvane::rdc::utils::Image image;
    image.Width = width;
    image.Height = height;
    // The image shares ownership, so the pixels outlive this function.
    image.Pixels = pixels;
    image.Size = size_t(width) * height * 4;
    return image;
}

// A frame update of one 8x8 rectangle of the monitor encoded by the codec (the builder would
// store so small a picture raw).
corvane::rdc::utils::BufferPtr Frame(uint32_t monitor, const std::shared_ptr<RDCICodec>& codec) {
    const auto picture = Picture(8, 8);
    Bytes encoded(65536);
    // Goes in as the room in the buffer and is used after Encode as the number of bytes produced.
    size_t length = encoded.size();
    int width = 8, height = 8;
    auto message = FrameUpdateMessage::Build();
    // If the codec cannot encode the picture, the message's own builder adds the rectangle, so a
    // seed still gets a picture.
    if (!codec->Encode(width, height, picture.Pixels.get(), picture.Size, encoded.data(), length)) {
        FrameUpdateMessage::AddRect(message, picture, monitor, codec);
        return message;
    }
    // Starts zeroed, so bytes 4 to 7 and 13 to 15, which are not set below, stay 0. The offsets
    // must match the rectangle layout the reader expects.
    Bytes rect(FrameUpdateMessage::kRectangleSize, 0);
    Put32(rect.data(), monitor);
    Put16(rect.data() + 8, static_cast<uint16_t>(width));
    Put16(rect.data() + 10, static_cast<uint16_t>(height));
    rect[12] = 4;
    Put32(rect.data() + 16, static_cast<uint32_t>(codec->GetEncodingType()));
    Put32(rect.data() + 20, codec->GetCurrentFrame());
    // Must equal the number of data bytes added behind the rectangle, or a reader would look for
    // the next message at the wrong place.
    Put32(rect.data() + 24, static_cast<uint32_t>(length));
    // Takes only the encoded part of the 65536-byte buffer.
    rect.insert(rect.end(), encoded.begin(), encoded.begin() + static_cast<long>(length));
    message->insert(message->end(), rect.begin(), rect.end());
    // The rectangle was added by hand, past the builder, so the count in the message header has to
    // be set by hand too.
    Put16(message->data() + 2, 1);
    return message;
}

// Lays out the 12 bytes by hand: the type at 0, zeros at 1 to 3, the monitor at 4 and the frame at
// 8.
Bytes Ack(uint32_t monitor, uint32_t frame) {
    Bytes ack(12, 0);
    ack[0] = viewer::FrameAck;
    Put32(ack.data() + 4, monitor);
    Put32(ack.data() + 8, frame);
    return ack;
}

// The sharer and viewer streams built here are used twice: as they are for the session targets,
// and behind a leading byte for the wire reader.
void SessionSeeds() {
    const auto jpeg = std::make_shared<RDCJpegCodec>(10, 70, false);
    const auto png = std::make_shared<RDCPngCodec>(10, 70);
    // The second argument is the id that the frames and lists below refer to, here 1 and 2. The
    // size is given as height, then width.
    const std::vector<TQ::Screen_Capture::Monitor> two = {
        TQ::Screen_Capture::CreateMonitor(0, 1, 64, 64, 0, 0, "", "one", 0, 1.0f),
        TQ::Screen_Capture::CreateMonitor(1, 2, 48, 32, 64, 0, "", "two", 0, 1.5f)};

    // A sharer: monitors, pictures of an announced and of an unknown monitor, options, a
    // cursor position, clipboard text, a smaller list, a capture failure.
    Bytes sharer;
    Append(sharer, MonitorsMessage::Build(two));
    Append(sharer, Frame(1, jpeg));
    Append(sharer, Frame(2, png));
    // Id 9 is in no list of this stream.
    Append(sharer, Frame(9, jpeg));
    Append(sharer, FrameUpdateMessage::Build(1));
    Append(sharer, SessionConfigMessage::Build(sharer::SessionConfig, 10, 100, 70, 0, 0, std::set<uint32_t>{1, 2}));
    Append(sharer, CursorPositionMessage::Build(TQ::Screen_Capture::Point{10, 10}));
    Append(sharer, CutTextMessage::Build(sharer::CutText, "copied"));
    // This list leaves out monitor 1, so the picture after it belongs to a monitor that was
    // announced before but no longer is.
    Append(sharer, MonitorsMessage::Build({two[1]}));
    Append(sharer, Frame(1, jpeg));
    Append(sharer, CaptureFailMessage::Build(2, 5));
    Write("rdc_viewing_session", "monitors-frames-options", sharer);

    Bytes announced;
    // The list names ids 1 and 2 only, so half of the four pictures that follow have no announced
    // monitor.
    Append(announced, MonitorsMessage::Build(two));
    for (uint32_t monitor : {1u, 2u, 3u, 4u})
        Append(announced, Frame(monitor, jpeg));
    Write("rdc_viewing_session", "frames-of-unknown-monitors", announced);

    // Announced first, then used: a thousand small monitors with a few bytes of H.264 each;
    // monitors of more pixels than any desktop has; then two real monitors and their pictures.
    Bytes flood;
    // Ids 1 to 1000 in a grid of 100 columns and 10 rows, each monitor 64 wide and 48 high. For i
    // = 205 the id is 206, at x = 5 * 64 = 320 and y = 2 * 48 = 96.
    std::vector<TQ::Screen_Capture::Monitor> many;
    for (int i = 0; i < 1000; ++i)
        many.push_back(TQ::Screen_Capture::CreateMonitor(i, i + 1, 48, 64, (i % 100) * 64, (i / 100) * 48, "",
                                                         "small", 0, 1.0f));
    Append(flood, MonitorsMessage::Build(many));
    for (uint32_t monitor = 1; monitor <= 1000; ++monitor) {
        // One buffer holds the message header and its single rectangle, without a codec, so the
        // data can be just a few bytes.
        Bytes rect(FrameUpdateMessage::kHeaderSize + FrameUpdateMessage::kRectangleSize, 0);
        rect[0] = sharer::FrameUpdate;
        Put16(rect.data() + 2, 1);
        // Points into rect, so every field must be written before the insert below, which may move
        // the vector's storage. The offsets are those used in Frame.
        uint8_t* r = rect.data() + FrameUpdateMessage::kHeaderSize;
        Put32(r, monitor);
        Put16(r + 8, 64);
        Put16(r + 10, 48);
        r[12] = 4;
        Put32(r + 16, EncodingType::H264);
        // The data length, equal to the three bytes added next.
        Put32(r + 24, 3);
        rect.insert(rect.end(), {0, 0, 1});
        flood.insert(flood.end(), rect.begin(), rect.end());
    }
    Write("rdc_viewing_session", "announced-first-many-monitors", flood);

    Bytes huge;
    // One monitor of 16384 * 16384 = 268,435,456 pixels, which is 1 GiB at 4 bytes per pixel.
    Append(huge, MonitorsMessage::Build({TQ::Screen_Capture::CreateMonitor(0, 1, 16384, 16384, 0, 0, "", "huge", 0, 1.0f)}));
    // The same number of pixels split over two monitors side by side, so only the sum reaches the
    // size of the single one above.
    Append(huge, MonitorsMessage::Build(
                     {TQ::Screen_Capture::CreateMonitor(0, 1, 8192, 16384, 0, 0, "", "left", 0, 1.0f),
                      TQ::Screen_Capture::CreateMonitor(1, 2, 8192, 16384, 16384, 0, "", "right", 0, 1.0f)}));
    // Ordinary monitors come last, so the stream also covers what happens to normal pictures after
    // the huge lists.
    Append(huge, MonitorsMessage::Build(two));
    Append(huge, Frame(1, jpeg));
    Append(huge, Frame(2, png));
    Write("rdc_viewing_session", "announced-first-huge-monitors", huge);

    // A new monitor in each of many lists, each with a picture: the ones before are hidden.
    Bytes oneByOne;
    // The ids run from 10 to 109 and none comes twice, so each list drops the monitor of the one
    // before.
    for (int i = 0; i < 100; ++i) {
        Append(oneByOne, MonitorsMessage::Build(
                             {TQ::Screen_Capture::CreateMonitor(0, 10 + i, 48, 64, 0, 0, "", "next", 0, 1.0f)}));
        Append(oneByOne, Frame(static_cast<uint32_t>(10 + i), jpeg));
    }
    Write("rdc_viewing_session", "announced-first-one-by-one", oneByOne);

    // A viewer: its monitor list, acknowledgements of listed and unlisted monitors, a frame
    // request, input, a smaller list.
    Bytes viewer;
    Append(viewer, SessionConfigMessage::Build(viewer::SessionConfig, 15, 104, 60, 0, 0, std::set<uint32_t>{1, 2}));
    // Id 7 is not among the monitors 1 and 2 listed just before.
    for (const Bytes& ack : {Ack(1, 0), Ack(2, 0), Ack(7, 0)})
        viewer.insert(viewer.end(), ack.begin(), ack.end());
    Append(viewer, FrameUpdateRequestMessage::Build(0, 1, 0, 0, 0, 0));
    Append(viewer, KeyEventMessage::Build(0x04, true));
    Append(viewer, KeyEventMessage::Build(0x04, false));
    Append(viewer, PointerEventMessage::Build(10, 20, 1));
    Append(viewer, PointerEventMessage::Build(10, 20, 0));
    Append(viewer, CutTextMessage::Build(viewer::CutText, "pasted"));
    // Narrows the list to monitor 2, with every numeric option at 0xFF.
    Append(viewer, SessionConfigMessage::Build(viewer::SessionConfig, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, std::set<uint32_t>{2}));
    // Only the type byte is added, and the stream ends with it.
    viewer.push_back(viewer::FilesOffered);
    Write("rdc_sharing_session", "options-acks-input", viewer);

    // A viewer that lists a thousand monitors the sharer does not have and acknowledges a
    // frame of each, then goes on with input.
    Bytes listing;
    std::set<uint32_t> ids;
    for (uint32_t id = 1; id <= 1000; ++id)
        ids.insert(id);
    Append(listing, SessionConfigMessage::Build(viewer::SessionConfig, 15, 103, 60, 0, 0, ids));
    for (uint32_t id = 1; id <= 1000; ++id) {
        // The ids match the list sent before, so each acknowledgement names a listed monitor.
        // Together they add 1000 * 12 = 12,000 bytes.
        const Bytes ack = Ack(id, 1);
        listing.insert(listing.end(), ack.begin(), ack.end());
    }
    Append(listing, KeyEventMessage::Build(0x04, true));
    Append(listing, KeyEventMessage::Build(0x04, false));
    Write("rdc_sharing_session", "announced-first-many-monitors", listing);

    // The wire reader target looks at the lowest bit of the first byte: 0 makes it read the stream
    // as the sharer's, 1 as the viewer's. The session seeds above go without this byte.
    Bytes fromSharer = {0};
    fromSharer.insert(fromSharer.end(), sharer.begin(), sharer.end());
    Write("rdc_wire_reader", "from-sharer", fromSharer);
    Bytes fromViewer = {1};
    fromViewer.insert(fromViewer.end(), viewer.begin(), viewer.end());
    Write("rdc_wire_reader", "from-viewer", fromViewer);
}

void ChannelSeeds() {
    const std::string hello = channel_wire::HandshakeMessage("4711", "1234");
    // A leading byte in front of the message: 0 here, 1 for the tunnel answer below.
    Bytes seed = {0};
    seed.insert(seed.end(), hello.begin(), hello.end());
    Write("channel_open", "hello", seed);
    // The relay's grant: status 0, role 1, the transport's name.
    Bytes answer(1 + channel_wire::kTunnelSize, 0);
    // Index 0 is the leading byte, so every index is one higher than the offset in the answer:
    // index 3 is its byte 2, and the name starts at its byte 4. What is not set stays 0.
    answer[0] = 1;
    answer[3] = 1;
    const std::string name = "relay-4711";
    std::copy(name.begin(), name.end(), answer.begin() + 5);
    Write("channel_open", "tunnel-answer", answer);

    // A binding request, and its answer with an XOR-MAPPED-ADDRESS of 192.0.2.1:4242.
    const Bytes request = orvandel::Net::NATT::StunBindingRequest();
    Write("stun_answer", "binding-request", request);
    // Starting from the request keeps its cookie and transaction id, which a STUN answer has to
    // repeat.
    Bytes response(request);
    response[0] = 0x01;
    response[1] = 0x01;
    // Port and address are XORed with the cookie 0x2112A442, byte by byte. Port 4242 is 0x1092, so
    // 0x10 ^ 0x21 and 0x92 ^ 0x12 give 0x31 0x80.
    const uint8_t attribute[] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x10 ^ 0x21, 0x92 ^ 0x12,
                                 192 ^ 0x21, 0 ^ 0x12, 2 ^ 0xA4, 1 ^ 0x42};
    response.insert(response.end(), attribute, attribute + sizeof(attribute));
    // The STUN length leaves out the 20-byte header, so it is 12 here: 4 bytes of attribute header
    // and 8 of value. This holds only while the request is a bare header without attributes.
    response[2] = 0;
    response[3] = sizeof(attribute);
    Write("stun_answer", "binding-response", response);
}

// The first byte of each seed differs by the kind of content behind it: 0 for a BMP, 1 for a PNG,
// 2 for a list of names.
void ClipboardSeeds() {
    namespace cl = TQ::Clipboard_Lite;
    cl::Image image;
    image.Width = 4;
    image.Height = 3;
    image.PixelStride = 4;
    // 4 * 3 pixels of 4 bytes make the 48 bytes; a change of the size above must change this and
    // the loop.
    image.Data = std::shared_ptr<unsigned char[]>(new unsigned char[48]);
    for (int i = 0; i < 48; ++i)
        image.Data[i] = static_cast<unsigned char>(i * 5);
    Bytes bmp = {0};
    const auto file = cl::EncodeBmp(image);
    bmp.insert(bmp.end(), file.begin(), file.end());
    Write("clipboard_data", "bmp-4x3", bmp);

    RDCPngCodec codec(10, 70);
    const auto picture = Picture(4, 3);
    Bytes encoded(4096);
    size_t length = encoded.size();
    int width = 4, height = 3;
    // No PNG seed is written if the encoding fails; the other two do not depend on it.
    if (codec.Encode(width, height, picture.Pixels.get(), picture.Size, encoded.data(), length)) {
        Bytes png = {1};
        png.insert(png.end(), encoded.begin(), encoded.begin() + static_cast<long>(length));
        Write("clipboard_data", "png-4x3", png);
    }
    Bytes names = {2};
    // One name per line: a plain one, one in a subfolder with a space, one that climbs to the
    // parent folder and an absolute path.
    const std::string list = "report.txt\nfolder/inner name.txt\n../outside\n/etc/absolute";
    names.insert(names.end(), list.begin(), list.end());
    Write("clipboard_data", "pushed-names", names);
}

// Pieces for the gateway targets: each a 2-byte length and its bytes.
void AddPiece(Bytes& to, const std::string& piece) {
    // The length goes low byte first: 300 becomes 0x2C 0x01. A piece must stay below 65536 bytes,
    // since higher bits of its size are cut off.
    to.push_back(static_cast<uint8_t>(piece.size() & 0xFF));
    to.push_back(static_cast<uint8_t>(piece.size() >> 8));
    to.insert(to.end(), piece.begin(), piece.end());
}

// Wraps the values in the response element of the action. They go in as raw XML without escaping,
// so the caller passes finished elements or an empty string.
std::string Soap(const std::string& action, const std::string& values) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
           action + "Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">" + values + "</u:" +
           action + "Response></s:Body></s:Envelope>";
}

void GatewaySeeds() {
    // There is no builder of gateway answers in the console: these follow RFC 6886 and the
    // UPnP gateway device (WANIPConnection) answers.
    const std::string publicAddress("\x00\x80\x00\x00\x00\x00\x00\x10\xc0\x00\x02\x01", 12);
    // The explicit length is needed because the bytes start with a zero; without it the string
    // would end there and be empty.
    const std::string mapping("\x00\x82\x00\x00\x00\x00\x00\x11\x13\x88\x13\x88\x00\x00\x0e\x10", 16);
    Bytes natpmp;
    // Each piece carries its own length, so the seed has 2 * (2 + 12) + 2 * (2 + 16) = 64 bytes.
    for (const std::string* piece : {&publicAddress, &mapping, &publicAddress, &mapping})
        AddPiece(natpmp, *piece);
    Write("natpmp_answer", "address-mapping-status", natpmp);

    // The control URLs have no host, so requests go back to the server that sent the description.
    // Its port is picked anew for each run, so a fixed address could not name it.
    const std::string description =
        "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
        "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1"
        "</deviceType><deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
        "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
        "<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL>"
        "<eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList>"
        "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
        "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
        "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL>"
        "<eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList>"
        "</device></deviceList></device></deviceList></device></root>";
    Bytes upnp;
    AddPiece(upnp, description);
    // The target's server hands out the pieces by position and does not look at the request, so
    // their order must follow the order in which the requests come.
    AddPiece(upnp, Soap("GetStatusInfo", "<NewConnectionStatus>Connected</NewConnectionStatus>"
                                         "<NewLastConnectionError>ERROR_NONE</NewLastConnectionError>"
                                         "<NewUptime>100</NewUptime>"));
    // Asked by the library while it picks the gateway, then by the engine.
    AddPiece(upnp, Soap("GetExternalIPAddress", "<NewExternalIPAddress>93.184.216.34</NewExternalIPAddress>"));
    AddPiece(upnp, Soap("GetExternalIPAddress", "<NewExternalIPAddress>93.184.216.34</NewExternalIPAddress>"));
    AddPiece(upnp, Soap("AddPortMapping", ""));
    AddPiece(upnp, Soap("GetExternalIPAddress", "<NewExternalIPAddress>93.184.216.34</NewExternalIPAddress>"));
    AddPiece(upnp, Soap("GetGenericPortMappingEntry",
                        "<NewRemoteHost></NewRemoteHost><NewExternalPort>5000</NewExternalPort>"
                        "<NewProtocol>TCP</NewProtocol><NewInternalPort>5000</NewInternalPort>"
                        "<NewInternalClient>127.0.0.1</NewInternalClient><NewEnabled>1</NewEnabled>"
                        "<NewPortMappingDescription>fuzz</NewPortMappingDescription>"
                        "<NewLeaseDuration>3600</NewLeaseDuration>"));
    Write("upnp_answer", "igd-mapping-table", upnp);
    Bytes refused;
    AddPiece(refused, description);
    AddPiece(refused, Soap("GetStatusInfo", "<NewConnectionStatus>Connected</NewConnectionStatus>"));
    AddPiece(refused, Soap("GetExternalIPAddress", "<NewExternalIPAddress>93.184.216.34</NewExternalIPAddress>"));
    AddPiece(refused, Soap("GetExternalIPAddress", "<NewExternalIPAddress>93.184.216.34</NewExternalIPAddress>"));
    // Starts with HTTP/, so the server sends it as it stands and it needs its own status line and
    // headers. It has no Content-Length; the body ends when the connection closes.
    AddPiece(refused, "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/xml\r\n\r\n<?xml version=\"1.0\"?>"
                      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
                      "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>718</errorCode>"
                      "<errorDescription>ConflictInMappingEntry</errorDescription></UPnPError></detail>"
                      "</s:Fault></s:Body></s:Envelope>");
    Write("upnp_answer", "mapping-refused", refused);
}

void UrlSeeds() {
    // Made by the console's own builder, so this seed follows changes to the URL format when the
    // seeds are built again.
    const std::string made = CQuickSessionWidget::SessionUrl("https://kestrune.com/q", "T0KEN", 77);
    Write("session_url", "quick-connect", Text(made));
    Write("session_url", "full",
          Text("\"kestrune://?token=T&request_id=R&client_id=5&client_nid=9&server=hub.kestrune.com&demo=0&quick=1\""));
    // Has no scheme, and mixes percent escapes with a bare # inside the token; %41 stands for the
    // letter A.
    Write("session_url", "encoded", Text("token=a%20b#c&client_id=7&request_id=%41"));
    Write("handover_message", "url", Text("kestrune://?token=T&request_id=R&client_id=5&client_nid=9"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <fuzz/corpus folder>\n", argv[0]);
        return 2;
    }
    // Has to come before the seed functions, since Write builds every path from it.
    root = argv[1];
    SessionSeeds();
    ChannelSeeds();
    ClipboardSeeds();
    UrlSeeds();
    GatewaySeeds();
    return 0;
}
