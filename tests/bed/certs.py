"""A certificate authority made for one run of the bed, with the openssl command line tool.

Authority(directory) writes ca.pem (the file clients trust) and its key; issue() signs server
certificates for 127.0.0.1 and localhost. Keys are P-256, so making them takes milliseconds.
Raises subprocess.CalledProcessError (with openssl's stderr) when openssl fails.
"""

import os
import secrets
import ssl
import subprocess


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=30)


class Authority:
    def __init__(self, directory, name="bed test CA"):
        self.directory = directory
        self.ca_cert = os.path.join(directory, "ca.pem")
        self.ca_key = os.path.join(directory, "ca.key")
        _openssl(
            "req", "-x509", "-new", "-nodes", "-days", "2",
            "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-keyout", self.ca_key, "-out", self.ca_cert, "-subj", f"/O=bed/CN={name}",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-addext", "subjectKeyIdentifier=hash",
            cwd=directory,
        )

    def issue(self, name, alt_names=("IP:127.0.0.1", "DNS:localhost")):
        """Signs a server certificate; returns (cert_path, key_path)."""
        cert = os.path.join(self.directory, f"{name}.pem")
        key = os.path.join(self.directory, f"{name}.key")
        csr = os.path.join(self.directory, f"{name}.csr")
        ext = os.path.join(self.directory, f"{name}.ext")
        with open(ext, "w") as f:
            f.write(
                f"subjectAltName={','.join(alt_names)}\n"
                "basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectKeyIdentifier=hash\n"
                "authorityKeyIdentifier=keyid,issuer\n"
            )
        _openssl(
            "req", "-new", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-keyout", key, "-out", csr, "-subj", f"/O=bed/CN={name}",
            cwd=self.directory,
        )
        _openssl(
            "x509", "-req", "-in", csr, "-CA", self.ca_cert, "-CAkey", self.ca_key,
            "-set_serial", str(secrets.randbits(63)), "-days", "2", "-sha256",
            "-extfile", ext, "-out", cert,
            cwd=self.directory,
        )
        os.remove(csr)
        os.remove(ext)
        return cert, key

    def server_context(self, name):
        """Issues a certificate for `name` and returns a TLS server context that presents it."""
        cert, key = self.issue(name)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        return ctx
