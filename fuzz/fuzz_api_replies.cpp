// Error and success bodies of the service: the charset decoding of error bodies, the `detail` text form, the
// _ensure message rules and the strict JSON reading of success bodies.
#include "common/errors.h"
#include "api/api_client.h"
#include "api/api_json.h"

#include <cstdint>
#include <cstdlib>

namespace {
const QByteArray kContentTypes[] = {"application/json",
                                    "application/json; charset=utf-8",
                                    "text/plain",
                                    "text/html; charset=\"ISO-8859-1\"",
                                    "text/plain; charset=gbk",
                                    "text/plain; charset=us-ascii",
                                    "text/plain; charset=nonsense",
                                    ""};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    HttpResponse response;
    response.statusCode = 100 + (data[0] | (data[1] << 8)) % 500;
    const QByteArray contentType = kContentTypes[data[2] % std::size(kContentTypes)];
    response.headers.append({QByteArrayLiteral("Content-Type"), contentType});
    response.body = QByteArray(reinterpret_cast<const char*>(data + 3), qsizetype(size - 3));

    try {
        ApiClient::_ensure(response);
        if (response.statusCode < 200 || response.statusCode > 299)
            std::abort(); // a failure status must never pass
    } catch (const ServiceError& e) {
        if (e.message().isEmpty() && response.statusCode != 503)
            std::abort(); // "API <code>: " at least
    } catch (const FormatError&) {
    }

    try {
        const Json json = parseJsonStrict(response.body);
        const QString text = jsonTextForm(json);
        if (json.is_string() && text != fromStd(json.get_ref<const std::string&>()))
            std::abort();
        if (json.is_object()) {
            for (const char* key : {"raw_text", "polished", "detail"}) {
                try {
                    (void)optionalText(json, key);
                } catch (const TypeError&) {
                }
            }
        }
    } catch (const FormatError&) {
    }
    return 0;
}
