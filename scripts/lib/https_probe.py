#!/usr/bin/env python3
"""Asks URL once, over TLS, trusting only the certificates of the CA file.

    https_probe.py URL CA

Exits 0 when the file is served (a 2xx answer), 3 when the server answered with an error
status (a 403 or 404 of a site with nothing published yet: the TLS handshake succeeded),
and 1 when there was no answer (refused, reset, a failed handshake, a timeout of a second).
"""
import ssl
import sys
import urllib.error
import urllib.request

if len(sys.argv) != 3:
    sys.exit(__doc__)
url, ca = sys.argv[1:]
try:
    urllib.request.urlopen(url, context=ssl.create_default_context(cafile=ca), timeout=1).read()
except urllib.error.HTTPError:
    sys.exit(3)
except Exception:
    sys.exit(1)
