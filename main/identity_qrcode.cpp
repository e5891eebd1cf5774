/*
 * Computes the host identity and publishes it as a QR-code PNG, named after the identity, in the
 * web application's static folder.
 */
#include "main/identity_qrcode.hpp"

#include "main/host_identity.hpp"
#include "main/qr_png.hpp"
#include "utils_base/file_utils.hpp"
#include "utils_base/logger.hpp"

namespace kiv_daemon {

using utils_base::logger;

std::string qrCodeImagePath(const std::string& appPath, const std::string& identity) {
  return appPath + "/www/app/kiv_daemon/static/" + identity + ".png";
}

HostIdentity setUpHostIdentity(const std::string& appPath) {
  const auto identity = computeHostIdentity();
  if (!identity) return {};
  // The returned path, not the composed one, is both written to and recorded.
  const std::string imagePath = utils_base::ensure_dir_exists(qrCodeImagePath(appPath, *identity));

  if (const auto code = encodeQrCode(*identity)) {
    writeQrPng(*code, imagePath);
    logger.debug("qrcode save to " + imagePath);
  } else {
    // A failed encoding is only logged: the identity and image path are returned anyway, though no
    // image exists.
    logger.error("can not generate qrcode");
  }
  logger.info("IDENTITY: " + *identity);
  return {.HOST_IDENTITY = *identity, .HOST_IDENTITY_QRCODE_FILENAME = imagePath};
}

}  // namespace kiv_daemon
