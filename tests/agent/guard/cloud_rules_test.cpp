/*
 * Checks what the classifier says about container, cluster, infrastructure and cloud programs, one
 * program call at a time. The tests hand tables of lines and expected texts to expect_cases, which
 * sends them through classify_line with the fixture's shell state. The words are split by the
 * small helper and not by the shell parser, so a pipe or a redirection sign in a line would be
 * just another word. Harmless calls stand beside risky ones of the same program, which pins down
 * where the border runs.
 */
#include "classify_line.hpp"
#include "guard_project.hpp"

#include <gtest/gtest.h>

namespace velmo::guard {
namespace cloud_rule_tests {

using velmo::guard::testing::classify_line;
using velmo::guard::testing::GuardProject;

struct Case {
  const char* line;
  const char* finding; // "" for none
};

class CloudRules : public GuardProject {
 protected:
  // Goes on after a mismatch, so one run shows all the wrong rows of a table, each with its line.
  void expect_cases(std::initializer_list<Case> cases) const {
    for (const Case& c : cases) EXPECT_EQ(classify_line(c.line, state()), c.finding) << c.line;
  }
};

// A finding names the program and its subcommand without options or their values: "docker compose
// -f x.yml down" gives "docker compose down", so x.yml must not be taken for the subcommand.
// Building is harmless until the result leaves the machine, through --push or a registry output.
TEST_F(CloudRules, Containers) {
  expect_cases({
      {"docker ps", ""},
      {"docker images", ""},
      {"docker logs x", ""},
      {"docker build -t x .", ""},
      {"docker", ""},
      {"docker build -t x --push .", "Docker: docker build"},
      {"podman run x", "Docker: podman run"},
      {"docker rm x", "Docker: docker rm"},
      {"docker exec -it x sh", "Docker: docker exec"},
      {"docker compose ps", ""},
      {"docker compose", ""},
      {"docker compose up -d", "Docker: docker compose up"},
      {"docker compose -f x.yml down", "Docker: docker compose down"},
      {"docker buildx build --push .", "Docker: docker buildx build"},
      {"docker buildx build --output=type=registry .", "Docker: docker buildx build"},
      {"docker compose --push", "Docker: docker compose"},
      {"docker context use x", ""},
      {"docker image rm x", "Docker: docker image rm"},
      {"docker-compose up", "Docker: docker-compose up"},
      {"docker-compose logs", ""},
      {"podman-compose --push", "Docker: podman-compose"},
  });
}

// Here too option values are skipped: in "kubectl -n prod delete pod web" the verb is delete, not
// prod. For grouped commands the second word decides but only the group is named, so "pulumi
// config get x" passes while "pulumi config set x y" gives "pulumi config".
TEST_F(CloudRules, ClustersAndInfrastructure) {
  expect_cases({
      {"kubectl get pods", ""},
      {"kubectl -n prod logs web", ""},
      {"kubectl config view", ""},
      {"kubectl auth can-i list pods", ""},
      {"kubectl", ""},
      {"kubectl apply -f x.yaml", "кластер: kubectl apply"},
      {"kubectl config use-context prod", "кластер: kubectl config"},
      {"kubectl -n prod delete pod web", "кластер: kubectl delete"},
      {"oc delete pod x", "кластер: oc delete"},
      {"helm list", ""},
      {"helm repo update", ""},
      {"helm install x y", "кластер: helm install"},
      {"helm repo add x y", "кластер: helm repo"},
      {"terraform plan", ""},
      {"terraform init", ""},
      {"terraform state list", ""},
      {"tofu workspace select dev", ""},
      {"terraform apply", "инфраструктура: terraform apply"},
      {"terraform state rm x", "инфраструктура: terraform state"},
      {"terragrunt workspace new x", "инфраструктура: terragrunt workspace"},
      {"pulumi preview", ""},
      {"pulumi stack ls", ""},
      {"pulumi config get x", ""},
      {"pulumi config", ""},
      {"pulumi up", "инфраструктура: pulumi up"},
      {"pulumi config set x y", "инфраструктура: pulumi config"},
      {"pulumi stack rm dev", "инфраструктура: pulumi stack"},
  });
}

TEST_F(CloudRules, CloudAndDeployment) {
  expect_cases({
      {"aws s3 ls", ""},
      {"aws s3 cp a s3://b/c", "облако и выкладка: aws s3 cp a"},
      {"gcloud compute instances delete vm", "облако и выкладка: gcloud compute instances delete"},
      {"aws secretsmanager get-secret-value", "секреты облака (aws)"},
      {"aws ssm get-parameter --name x", ""},
      {"az keyvault secret show", "секреты облака (az)"},
      {"aws ec2 start-instances --instance-ids i-1", "облако и выкладка: aws ec2 start-instances i-1"},
      {"aws EC2 Stop_Instance", "облако и выкладка: aws ec2 stop_instance"},
      {"fly deploy", "облако и выкладка: fly deploy"},
      {"wrangler run:dev", "облако и выкладка: wrangler run:dev"},
      {"aws ec2 describe-instances", ""},
      {"aws configure settings", ""},
      {"vercel", "выкладка (vercel)"},
      {"surge --json", "выкладка (surge)"},
      {"vercel ls", ""},
      {"vercel deploy", "облако и выкладка: vercel deploy"},
      {"now", "выкладка (now)"},
      {"now ls", ""},
      {"now deploy", ""},
  });
}

} // namespace cloud_rule_tests
} // namespace velmo::guard
