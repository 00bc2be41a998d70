#include "registers/property_request.h"

#include <algorithm>

namespace sivrek {

void StoreGuid(std::span<uint8_t> buffer, std::size_t offset, const Guid& guid) {
  StoreWord(buffer, offset, guid.data1);
  buffer[offset + 4] = static_cast<uint8_t>(guid.data2);
  buffer[offset + 5] = static_cast<uint8_t>(guid.data2 >> 8);
  buffer[offset + 6] = static_cast<uint8_t>(guid.data3);
  buffer[offset + 7] = static_cast<uint8_t>(guid.data3 >> 8);
  std::copy(guid.data4.begin(), guid.data4.end(),
            buffer.begin() + static_cast<std::ptrdiff_t>(offset + 8));
}

Guid LoadGuid(std::span<const uint8_t> buffer, std::size_t offset) {
  Guid guid;
  guid.data1 = LoadWord(buffer, offset);
  guid.data2 = static_cast<uint16_t>(buffer[offset + 4] | buffer[offset + 5] << 8);
  guid.data3 = static_cast<uint16_t>(buffer[offset + 6] | buffer[offset + 7] << 8);
  std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(offset + 8), guid.data4.size(),
              guid.data4.begin());
  return guid;
}

void StoreRequestHeader(std::span<uint8_t, kKsPropertyBufferSize> buffer, const Guid& set,
                        uint32_t id, uint32_t flags, int32_t value1, int32_t value2,
                        int32_t value3) {
  StoreGuid(buffer, kRequestSetOffset, set);
  StoreWord(buffer, kRequestIdOffset, id);
  StoreWord(buffer, kRequestFlagsOffset, flags);
  // The cast keeps the bit pattern: -1 is stored as four FF bytes and DecodeRequest turns it back
  // into -1.
  StoreWord(buffer, kRequestValue1Offset, static_cast<uint32_t>(value1));
  StoreWord(buffer, kRequestValue2Offset, static_cast<uint32_t>(value2));
  StoreWord(buffer, kRequestValue3Offset, static_cast<uint32_t>(value3));
}

PropertyRequest DecodeRequest(std::span<const uint8_t, kKsPropertyBufferSize> buffer) {
  PropertyRequest request;
  request.set = LoadGuid(buffer, kRequestSetOffset);
  request.id = LoadWord(buffer, kRequestIdOffset);
  request.flags = LoadWord(buffer, kRequestFlagsOffset);
  request.value1 = static_cast<int32_t>(LoadWord(buffer, kRequestValue1Offset));
  request.value2 = static_cast<int32_t>(LoadWord(buffer, kRequestValue2Offset));
  request.value3 = static_cast<int32_t>(LoadWord(buffer, kRequestValue3Offset));
  std::copy_n(buffer.begin() + kRequestDataOffset, kPropertyDataSize, request.data.begin());
  return request;
}

}  // namespace sivrek

namespace sivrek {

int32_t SendPropertyRequest(KsDevice& device, const Guid& set, uint32_t id, uint32_t flags,
                            const PropertyValues& values, const PropertyData* data,
                            PropertyRequest* reply) {
  // The zero fill is needed because the header covers only bytes 0-35; without it a request with
  // no data would send stale stack bytes.
  PropertyBuffer buffer{};
  StoreRequestHeader(buffer, set, id, flags, values.value1, values.value2, values.value3);
  if (data != nullptr) {
    std::copy(data->begin(), data->end(), buffer.begin() + kRequestDataOffset);
  }
  const int32_t status = device.KsProperty(buffer);
  // Decoding waits for success, so after a failure the reply keeps what the caller had in it. The
  // buffer is both input and output, so fields the device did not change come back as sent.
  if (status == kKsStatusOk && reply != nullptr) *reply = DecodeRequest(buffer);
  return status;
}

}  // namespace sivrek
