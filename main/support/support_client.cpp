/*
 * Builds request bodies and runs the client's two exchanges with the support server over the
 * shared HttpSession. _webRequest numbers and stamps each POST, checks its status, decodes the
 * answer and logs the exchange at debug level. downloadInstallScript streams a GET into a
 * DownloadSink through downloadInPieces. Both catch any std::exception, pass it to
 * logUnlessCancelled, and then return none or false.
 */
#include "main/support/support_client.hpp"

#include "main/support/json_answer.hpp"
#include "main/support/support_download.hpp"
#include "main/support/support_timestamp.hpp"
#include "main/support/url_encode.hpp"
#include "utils_base/cancellation.hpp"
#include "utils_base/json_line.hpp"
#include "utils_base/logger.hpp"
#include "utils_base/text_utils.hpp"

namespace kiv_daemon {

namespace {

// The fields as the debug line shows them: in order, each shortened, the
// password left out. The request itself carries them whole.
std::string describeParams(const KeywordArgs& kwargs) {
  nlohmann::ordered_json shown = nlohmann::ordered_json::object();
  for (const auto& [name, value] : kwargs) {
    // Values are cut to kLogValueBytes for the log only.
    if (name != "password") shown[name] = utils_base::shortenText(value, utils_base::kLogValueBytes);
  }
  return utils_base::dumpJsonLine(shown, false);
}

std::string describeAnswer(const std::optional<nlohmann::json>& answer) {
  return answer ? utils_base::dumpJsonLine(*answer, false) : "None";
}

}  // namespace

std::string buildRequestBody(std::uint64_t id, std::int64_t timestamp, const KeywordArgs& kwargs) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // These two go first so that they lead the object. A field named "timestamp" with value "x"
  // yields {"requestId": 3, "timestamp": "x"}, a string in that place.
  body["requestId"] = id;
  body["timestamp"] = timestamp;
  // ordered_json keeps the first place of a name that is assigned again.
  for (const auto& [name, value] : kwargs) body[name] = value;
  return utils_base::dumpJsonLine(body, true);
}

boost::asio::awaitable<std::optional<nlohmann::json>> SupportClient::_webRequest(std::string path, KeywordArgs kwargs) {
  const std::string url = TECH_SUPPORT_SERVER_ + "/" + path;
  // Taken before the first co_await, so no other call can get the same number.
  const std::uint64_t id = requestId++;
  const std::int64_t timestamp = _getTimestamp();
  try {
    const HttpAnswer answer = co_await session_.postJson(url, buildRequestBody(id, timestamp, kwargs));
    // Thrown inside the try, so a bad status is logged and ends as none like other failures.
    if (answer.status < 200 || answer.status > 299) throw HttpStatusError(answer.status, "POST", url);
    auto decoded = decodeJsonAnswer(answer.header("Content-Type"), answer.body, "answer of POST " + url);
    // Checked first so that the parameters are not serialised when debug is off.
    if (utils_base::logger->isEnabledFor(utils_base::DEBUG)) {
      utils_base::logger.debug("post " + path + ", params=" + describeParams(kwargs) +
                               ", response=" + describeAnswer(decoded));
    }
    co_return decoded;
  } catch (const std::exception&) {
    utils_base::logUnlessCancelled();
  }
  co_return std::nullopt;
}

boost::asio::awaitable<bool> SupportClient::downloadInstallScript(const std::string& identity,
                                                                  const std::string& package, DownloadSink& sink) {
  // Encoding keeps an '&' or '=' in either value from adding parameters.
  const std::string url =
      TECH_SUPPORT_SERVER_ + "/daemon/getKIV?identity=" + urlEncode(identity) + "&package=" + urlEncode(package);
  utils_base::logger.info("prepare install " + utils_base::logValue(url));
  try {
    // Capturing the sink by reference holds because the download is awaited before this call
    // returns.
    co_await downloadInPieces(session_, url, [&sink](std::string_view piece) { sink.append(piece); });
    // A throw from finish() is caught below as well and gives false.
    sink.finish();
    co_return true;
  } catch (const std::exception&) {
    utils_base::logUnlessCancelled();
  }
  co_return false;
}

}  // namespace kiv_daemon
