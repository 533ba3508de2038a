#!/bin/sh
# A stand-in for the back-end's enrolment API, on loopback, for demos: busybox httpd with one
# CGI program answers the four calls of edge-enroll and serves the certificates it hands out.
#
#   bash scripts/enroll-backend.sh DIR [PORT]
#
# DIR holds its state (issued key pairs, received hardware reports, the throwaway CA and device
# certificates); PORT defaults to 31731. It runs in the foreground until stopped (Ctrl-C or
# SIGTERM). Point edge-enroll at it with
#
#   OVRA_API_URL=http://127.0.0.1:PORT/cgi-bin/api edge-enroll -oid demo-org -acode demo-asset
#
# Answers: POST /init/assets issues an access key pair for the asset code in the body;
# /init/assets/CODE/connection accepts only that pair (403 otherwise); .../provisions makes a
# throwaway CA and a device key and certificate (once per code) and answers their addresses;
# .../hardware keeps the report in DIR/state/CODE-hardware.json. Every call needs the header
# X-OrganizationId (400 without it).
set -eu

DIR=${1:?usage: enroll-backend.sh DIR [PORT]}
PORT=${2:-31731}
mkdir -p "$DIR/www/cgi-bin" "$DIR/www/certs" "$DIR/state"
chmod 700 "$DIR/state"
DIR=$(cd "$DIR" && pwd)

cat > "$DIR/www/cgi-bin/api" <<CGI
#!/bin/sh
STATE='$DIR/state'
CERTS='$DIR/www/certs'
CGI
cat >> "$DIR/www/cgi-bin/api" <<'CGI'
umask 077

answer() { # STATUS BODY
  printf 'Status: %s\r\nContent-Type: application/json\r\n\r\n%s' "$1" "$2"
  exit 0
}

# The asset code becomes a file name: letters, digits, "-" and "_" only.
plain() {
  case $1 in '' | *[!A-Za-z0-9_-]*) return 1 ;; esac
}

# Makes the throwaway CA (once) and the device's key and certificate (once per code).
provision() { # CODE
  if [ ! -f "$CERTS/AmazonRootCA1.pem" ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=demo-ca \
      -keyout "$STATE/ca-key.pem" -out "$CERTS/AmazonRootCA1.pem" 2>/dev/null
  fi
  mkdir -p "$CERTS/$1"
  if [ ! -f "$CERTS/$1/certificate.pem" ]; then
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$1" \
      -keyout "$CERTS/$1/private.pem" -out "$STATE/$1.csr" 2>/dev/null
    openssl x509 -req -in "$STATE/$1.csr" -CA "$CERTS/AmazonRootCA1.pem" -CAkey "$STATE/ca-key.pem" \
      -CAcreateserial -days 30 -out "$CERTS/$1/certificate.pem" 2>/dev/null
  fi
  chmod -R a+rX "$CERTS"
}

[ "$REQUEST_METHOD" = POST ] || answer "405 Method Not Allowed" '{"error":"POST only"}'
[ -n "${HTTP_X_ORGANIZATIONID:-}" ] || answer "400 Bad Request" '{"error":"X-OrganizationId missing"}'
BODY=$(head -c "${CONTENT_LENGTH:-0}")
BASE="http://$HTTP_HOST/certs"

case $PATH_INFO in
/init/assets)
  CODE=$(printf '%s' "$BODY" | sed -n 's/.*"code":"\([^"]*\)".*/\1/p')
  plain "$CODE" || answer "400 Bad Request" '{"error":"bad asset code"}'
  PAIR="{\"accessKeyId\":\"DEMO$(openssl rand -hex 8)\",\"secretAccessKey\":\"$(openssl rand -hex 20)\"}"
  printf '%s' "$PAIR" > "$STATE/$CODE.pair"
  answer "201 Created" "$PAIR"
  ;;
/init/assets/*/connection | /init/assets/*/provisions | /init/assets/*/hardware)
  CODE=${PATH_INFO#/init/assets/}
  CODE=${CODE%/*}
  plain "$CODE" && [ -f "$STATE/$CODE.pair" ] || answer "404 Not Found" '{"error":"unknown asset"}'
  ;;
*) answer "404 Not Found" '{"error":"no such call"}' ;;
esac

case $PATH_INFO in
*/connection)
  [ "$BODY" = "$(cat "$STATE/$CODE.pair")" ] || answer "403 Forbidden" '{"error":"wrong key pair"}'
  touch "$STATE/$CODE.connected"
  answer "200 OK" '{}'
  ;;
*/provisions)
  [ -f "$STATE/$CODE.connected" ] || answer "409 Conflict" '{"error":"not connected"}'
  provision "$CODE"
  answer "200 OK" "{\"rootCa\":\"$BASE/AmazonRootCA1.pem\",\"privateKey\":\"$BASE/$CODE/private.pem\",\"certificate\":\"$BASE/$CODE/certificate.pem\"}"
  ;;
*/hardware)
  printf '%s\n' "$BODY" > "$STATE/$CODE-hardware.json"
  echo "enroll-backend: hardware report of $CODE: $BODY" >&2
  answer "200 OK" '{"result":"ok"}'
  ;;
esac
CGI
chmod 755 "$DIR/www/cgi-bin/api"

echo "enroll-backend: OVRA_API_URL=http://127.0.0.1:$PORT/cgi-bin/api (state in $DIR/state)"
exec busybox httpd -f -p "127.0.0.1:$PORT" -h "$DIR/www"
