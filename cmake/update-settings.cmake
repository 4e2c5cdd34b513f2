# The software update's build settings, in one place: where the feed is, which
# keys may sign it, the domain tag at the head of every signed byte string,
# and this program's build number. A release build sets them on the cmake
# command line (-DVIRODADA_UPDATE_KEYS=...); tests make their own keys.

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(VD_UPDATE_ARCH aarch64)
else()
  set(VD_UPDATE_ARCH x86_64)
endif()

set(VIRODADA_UPDATE_FEED_URL "https://updates.virodada.invalid/feeds/stable/linux-${VD_UPDATE_ARCH}.json"
    CACHE STRING "HTTPS URL of the signed update feed")
set(VIRODADA_UPDATE_KEYS "release-1:63a34ba7b5c86b4610d867784318583fa50656d28534503384eb2b73a7f3d79b"
    CACHE STRING "Trusted update keys: id:hex-ed25519-key entries separated by commas")
set(VIRODADA_UPDATE_DOMAIN_TAG "virodada-update-manifest-v1"
    CACHE STRING "27 ASCII bytes shared with the feed's signer")
set(VIRODADA_BUILD_NUMBER 1 CACHE STRING "This program's build number, compared with the feed's")

string(LENGTH "${VIRODADA_UPDATE_DOMAIN_TAG}" vd_tag_length)
if(NOT vd_tag_length EQUAL 27)
  message(FATAL_ERROR "VIRODADA_UPDATE_DOMAIN_TAG must be 27 bytes, not ${vd_tag_length}")
endif()
if(NOT VIRODADA_BUILD_NUMBER MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "VIRODADA_BUILD_NUMBER must be a positive decimal number")
endif()

# ---------------------------------------------------------------------------
# Not an update setting: the pairing panel's link, kept here so that every
# address a release build sets is in this one file.
# The address behind "Get Virodada for the other computer". The shipped value
# is a placeholder under .invalid; a release build sets the product's
# download page (-DVIRODADA_DOWNLOAD_PAGE=https://…).
set(VIRODADA_DOWNLOAD_PAGE "https://virodada.invalid/download"
    CACHE STRING "Address of the product's download page, behind the pairing panel's link")
