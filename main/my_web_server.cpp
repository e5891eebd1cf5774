/*
 * Registers the web handlers under their names and serves the status page; every other handler is
 * reached only through its addHandler entry. The status page first checks the login cookie. It
 * then builds a JSON object with the host identity (null when there is none), one name and dir
 * pair per service listed under HOST_KIV_DIR, and the QR image path, and renders status.html with
 * it. _webRequest forwards to the support client unchanged.
 */
#include "main/my_web_server.hpp"

#include <filesystem>

#include "main/service_list.hpp"

namespace kiv_daemon {

MyWebServer::MyWebServer(DaemonState& state, SupportClient& support)
    : SimpleWebServer("kiv_daemon"), state_(state), support_(support) {
  addHandler("onWebGet", &MyWebServer::onWebGet);
  addHandler("onWebGet_login", &MyWebServer::onWebGet_login);
  addHandler("onWebPost_login", &MyWebServer::onWebPost_login);
  addHandler("onWebGet_logout", &MyWebServer::onWebGet_logout);
  addHandler("onWebPost_install", &MyWebServer::onWebPost_install);
  addHandler("onWebGet_restart", &MyWebServer::onWebGet_restart);
}

bool MyWebServer::_checkLogin(MainHandler& handler) {
  std::optional<std::string> user = handler.get_signed_cookie("username");
  // A missing cookie and an empty user name both count as logged out.
  if (!user || user->empty()) {
    handler.redirect("/login");
    return false;
  }
  return true;
}

void MyWebServer::onWebGet(MainHandler& handler) {
  if (!_checkLogin(handler)) return;
  const HostIdentity& identity = state_.identity;
  nlohmann::json values = nlohmann::json::object();
  values["identity"] = identity.HOST_IDENTITY ? nlohmann::json(*identity.HOST_IDENTITY) : nlohmann::json(nullptr);
  nlohmann::json services = nlohmann::json::array();
  for (const ServiceEntry& entry : getKIVSVCLists(state_.folders.HOST_KIV_DIR)) {
    services.push_back({{"name", entry.name}, {"dir", entry.dir}});
  }
  values["svc_list"] = std::move(services);
  // Only the image's file name is kept, so "/some/dir/qr.png" becomes "static/qr.png", a path
  // under the static folder.
  values["qrcode_file"] =
      identity.HOST_IDENTITY_QRCODE_FILENAME
          ? nlohmann::json("static/" +
                           std::filesystem::path(*identity.HOST_IDENTITY_QRCODE_FILENAME).filename().string())
          : nlohmann::json(nullptr);
  handler.render("status.html", std::move(values));
}

boost::asio::awaitable<std::optional<nlohmann::json>> MyWebServer::_webRequest(std::string path, KeywordArgs kwargs) {
  co_return co_await support_._webRequest(std::move(path), std::move(kwargs));
}

}  // namespace kiv_daemon
