#include "main/identity_qrcode.hpp"

#include "main/daemon_settings.hpp"
#include "main/host_identity.hpp"
#include "main/qr_png.hpp"
#include "utils_base/file_utils.hpp"
#include "utils_base/logger.hpp"

namespace kiv_daemon {

using utils_base::logger;

std::string qrCodeImagePath(const std::string& appPath, const std::string& identity) {
  return appPath + "/www/app/kiv_daemon/static/" + identity + ".png";
}

void setUpHostIdentity() {
  const auto identity = computeHostIdentity();
  if (!identity) return;
  HOST_IDENTITY = *identity;
  HOST_IDENTITY_QRCODE_FILENAME = utils_base::ensure_dir_exists(qrCodeImagePath(APP_PATH, *identity));

  if (const auto code = encodeQrCode(*identity)) {
    writeQrPng(*code, *HOST_IDENTITY_QRCODE_FILENAME);
    logger.debug("qrcode save to " + *HOST_IDENTITY_QRCODE_FILENAME);
  } else {
    logger.error("can not generate qrcode");
  }
  logger.info("IDENTITY: " + *identity);
}

}  // namespace kiv_daemon
