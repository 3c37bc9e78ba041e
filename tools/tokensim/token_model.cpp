// The simulated token's records, framing and faults.
#include "token_model.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace tokensim {
namespace {

constexpr uint8_t kOpcode = 0xFF;
constexpr uint8_t kCheckCondition = 0x02;
constexpr uint8_t kBusy = 0x71;
constexpr size_t kFrameData = 125;

std::string Trim(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

bool ParseBytes(const std::string& value, Bytes* out) {
    out->clear();
    if (value.rfind("hex:", 0) != 0) {
        out->assign(value.begin(), value.end());
        return true;
    }
    std::string digits;
    for (char c : value.substr(4)) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
        else if (!std::isspace(static_cast<unsigned char>(c)))
            return false;
    }
    if (digits.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < digits.size(); i += 2)
        out->push_back(
            static_cast<uint8_t>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    return true;
}

bool ParseNumber(const std::string& value, unsigned long max, unsigned long* out) {
    char* end = nullptr;
    const unsigned long number = std::strtoul(value.c_str(), &end, 0);
    if (value.empty() || *end != '\0' || number > max)
        return false;
    *out = number;
    return true;
}

bool Apply(TokenConfig& token, const std::string& key, const std::string& value) {
    unsigned long number = 0;
    Bytes bytes;
    auto bytesInto = [&](Bytes& field) { return ParseBytes(value, &field); };
    auto optionalInto = [&](std::optional<Bytes>& field) {
        if (!ParseBytes(value, &bytes))
            return false;
        field = bytes;
        return true;
    };
    auto numberInto = [&](auto& field, unsigned long max) {
        if (!ParseNumber(value, max, &number))
            return false;
        field = static_cast<std::remove_reference_t<decltype(field)>>(number);
        return true;
    };
    if (key == "vendor") {
        token.vendor = value;
        return true;
    }
    if (key == "product") {
        token.product = value;
        return true;
    }
    if (key == "revision") {
        token.revision = value;
        return true;
    }
    if (key == "usb_serial") {
        token.usbSerial = value;
        return true;
    }
    if (key == "head")
        return bytesInto(token.head);
    if (key == "sn")
        return bytesInto(token.sn);
    if (key == "c1")
        return bytesInto(token.c1);
    if (key == "c2")
        return bytesInto(token.c2);
    if (key == "cfca")
        return bytesInto(token.cfca);
    if (key == "tlv")
        return optionalInto(token.tlv);
    if (key == "info")
        return optionalInto(token.info);
    if (key == "file") {
        if (value == "none") {
            token.fileMissing = true;
            return true;
        }
        return optionalInto(token.file);
    }
    if (key == "select_sw")
        return numberInto(token.selectSw, 0xFFFF);
    if (key == "info_sw")
        return numberInto(token.infoSw, 0xFFFF);
    if (key == "read_sw")
        return numberInto(token.readSw, 0xFFFF);
    if (key == "busy")
        return numberInto(token.busy, 100000);
    if (key == "empty_more")
        return numberInto(token.emptyMore, 1000000);
    if (key == "chunk")
        return numberInto(token.chunk, kFrameData) && token.chunk > 0;
    if (key == "more_status")
        return numberInto(token.moreStatus, 0xFF);
    if (key == "final_status")
        return numberInto(token.finalStatus, 0xFF);
    if (key == "length_field")
        return numberInto(token.lengthField, 0xFFFF);
    if (key == "send_scsi_status")
        return numberInto(token.sendScsiStatus, 0xFF);
    if (key == "receive_scsi_status")
        return numberInto(token.receiveScsiStatus, 0xFF);
    if (key == "dma_alignment") {
        token.dmaAlignment = value;
        return true;
    }
    if (key == "open") {
        if (value == "accepted")
            token.open = TokenConfig::Open::kAccepted;
        else if (value == "denied")
            token.open = TokenConfig::Open::kDenied;
        else if (value == "missing")
            token.open = TokenConfig::Open::kMissing;
        else
            return false;
        return true;
    }
    return false;
}

void AppendTlv(Bytes& out, uint8_t tag, const Bytes& value) {
    if (value.empty())
        return;
    out.push_back(tag);
    if (value.size() >= 0x80)
        out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

Bytes InfoData(const TokenConfig& c) {
    if (c.info)
        return *c.info;
    Bytes data = c.head;
    if (c.tlv) {
        data.insert(data.end(), c.tlv->begin(), c.tlv->end());
        return data;
    }
    Bytes inner;
    AppendTlv(inner, 0xC0, c.sn);
    AppendTlv(inner, 0xC1, c.c1);
    AppendTlv(inner, 0xC2, c.c2);
    AppendTlv(inner, 0xC5, c.cfca);
    Bytes outer;
    AppendTlv(outer, 0xE1, inner);
    data.insert(data.end(), outer.begin(), outer.end());
    return data;
}

Bytes FileData(const TokenConfig& c) {
    if (c.file)
        return *c.file;
    std::string text = "FILE12 " + c.name;
    text.resize(40, '.');
    Bytes data(text.begin(), text.end());
    data.push_back(0x00);
    for (uint8_t b = 0xA0; b < 0xAC; ++b)
        data.push_back(b);
    return data;
}

void AppendSw(Bytes& out, uint16_t sw) {
    out.push_back(static_cast<uint8_t>(sw >> 8));
    out.push_back(static_cast<uint8_t>(sw));
}

}  // namespace

std::string ToHex(const uint8_t* bytes, size_t n) {
    std::string text;
    char digits[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
        text += digits;
    }
    return text;
}

bool ParseConfig(std::istream& in, std::vector<TokenConfig>* tokens, std::string* error) {
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        line = Trim(line);
        if (line.empty())
            continue;
        if (line.front() == '[' && line.back() == ']') {
            TokenConfig token;
            token.name = Trim(line.substr(1, line.size() - 2));
            if (token.name.empty() || token.name.find('/') != std::string::npos) {
                *error = "line " + std::to_string(number) + ": bad device name";
                return false;
            }
            tokens->push_back(token);
            continue;
        }
        const size_t equals = line.find('=');
        if (tokens->empty() || equals == std::string::npos ||
            !Apply(tokens->back(), Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)))) {
            *error = "line " + std::to_string(number) + ": " + line;
            return false;
        }
    }
    return true;
}

Token::Token(TokenConfig config) : m_config(std::move(config)) {}

Bytes Token::Respond(const Bytes& apdu) const {
    static const Bytes kSelect{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x4F, 0x00, 0x00};
    static const Bytes kInfo{0x80, 0x72, 0x00, 0x00, 0x00};
    static const Bytes kRead{0x00, 0xB0, 0x8C, 0x00, 0x00};
    Bytes out;
    if (apdu == kSelect) {
        AppendSw(out, m_config.selectSw);
    } else if (apdu == kInfo) {
        if (m_config.infoSw == 0x9000)
            out = InfoData(m_config);
        AppendSw(out, m_config.infoSw);
    } else if (apdu == kRead) {
        if (m_config.fileMissing) {
            AppendSw(out, 0x6A82);
        } else {
            if (m_config.readSw == 0x9000)
                out = FileData(m_config);
            AppendSw(out, m_config.readSw);
        }
    } else {
        AppendSw(out, 0x6D00);  // instruction not supported
    }
    return out;
}

ScsiResult Token::Execute(int client, bool dataIn, const uint8_t* cdb, size_t cdbLength,
                          const uint8_t* out, size_t outLength, uint32_t inLength) {
    ScsiResult result;
    if (cdbLength == 0 || cdb[0] != kOpcode) {
        result.status = kCheckCondition;
        return result;
    }
    if (!dataIn) {
        m_events.push_back("send " + std::to_string(client) + " " + ToHex(out, outLength));
        if (m_config.sendScsiStatus != 0) {
            result.status = m_config.sendScsiStatus;
            return result;
        }
        m_pending = Respond(Bytes(out, out + outLength));
        m_offset = 0;
        m_busyLeft = m_config.busy;
        m_emptyMoreLeft = m_config.emptyMore;
        m_hasPending = true;
        m_owner = client;
        return result;
    }
    m_events.push_back("recv " + std::to_string(client) + " " + std::to_string(inLength));
    if (m_hasPending && client != m_owner)
        m_events.push_back("interleaved " + std::to_string(client));
    result.status = m_config.receiveScsiStatus;
    Bytes frame;
    if (!m_hasPending) {
        frame = {0x00, 0x00, 0x00};  // nothing to answer: an error frame
    } else if (m_busyLeft > 0) {
        --m_busyLeft;
        frame = {kBusy, 0x00, 0x00};
    } else if (m_emptyMoreLeft > 0) {
        --m_emptyMoreLeft;
        frame = {m_config.moreStatus, 0x00, 0x00};
    } else {
        const size_t size = std::min<size_t>(m_config.chunk, m_pending.size() - m_offset);
        const bool last = m_offset + size == m_pending.size();
        const unsigned claimed =
            m_config.lengthField >= 0 ? static_cast<unsigned>(m_config.lengthField) : size;
        frame.push_back(last ? m_config.finalStatus : m_config.moreStatus);
        frame.push_back(static_cast<uint8_t>(claimed >> 8));
        frame.push_back(static_cast<uint8_t>(claimed));
        frame.insert(frame.end(), m_pending.begin() + static_cast<std::ptrdiff_t>(m_offset),
                     m_pending.begin() + static_cast<std::ptrdiff_t>(m_offset + size));
        m_offset += size;
        if (last)
            m_hasPending = false;
    }
    if (frame.size() > inLength)
        frame.resize(inLength);  // the device sends no more than the host asked for
    result.data = std::move(frame);
    return result;
}

std::vector<std::string> Token::TakeEvents() {
    std::vector<std::string> events;
    events.swap(m_events);
    return events;
}

}  // namespace tokensim
