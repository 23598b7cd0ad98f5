#!/usr/bin/env python3
"""Exits 0 when URL answers over TLS with a certificate that the CA file vouches for.

    https_probe.py [--any-status] URL CA

Without --any-status only a 2xx answer counts (the file is served); with it any HTTP
answer does, as the 403 or 404 of a site with nothing published yet: what counts then is
the TLS handshake. Exits 1 otherwise (refused, handshake failed, timed out after a second).
"""
import ssl
import sys
import urllib.error
import urllib.request

args = sys.argv[1:]
any_status = args[:1] == ["--any-status"]
if any_status:
    args = args[1:]
if len(args) != 2:
    sys.exit(__doc__)
url, ca = args
try:
    urllib.request.urlopen(url, context=ssl.create_default_context(cafile=ca), timeout=1).read()
except urllib.error.HTTPError:
    if not any_status:
        sys.exit(1)
except Exception:  # refused, reset, a failed handshake, a timeout, a malformed answer
    sys.exit(1)
