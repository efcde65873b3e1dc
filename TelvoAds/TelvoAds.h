#pragma once

// Everything a host application needs: start the kit, place banners, hear from them.
#include <TelvoAds/banner/AdUnit.h>
#include <TelvoAds/banner/TelvoBanner.h>
#include <TelvoAds/banner/TelvoBannerDelegate.h>
#include <TelvoAds/banner/TelvoBannerRepresented.h>
#include <TelvoAds/banner/TelvoBannerSize.h>
#include <TelvoAds/core/Telvo.h>
#include <TelvoAds/core/TelvoCode.h>
#include <TelvoAds/platform/dispatch/RunLoop.h>
#include <TelvoAds/platform/ui/ViewController.h>
#include <TelvoAds/platform/ui/Window.h>
