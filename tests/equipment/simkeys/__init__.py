"""Simulated PlovrinMFA security keys for the test equipment.

One process serves several keys at once: CTAP 2.1 authenticators with the
maker's vendor command, reached over a virtual hidraw bus (CTAPHID) or through
vpcd readers of a private pcscd. See tests/equipment/README.md.
"""
